/*
 * Maps result kinds to names and file names, normalizes engine options, hashes a provider's base
 * URL and builds fresh jobs. A JobError travels as an error whose kind tells whether it is
 * retryable and whose text is its "code: message" form. PublicJobError looks for that error in the
 * chain before falling back to a generic "pipeline_failed".
 */
#include "pdftranslator/types.h"

#include <algorithm>
#include <cctype>

#include "core/crypto.h"
#include "core/gofmt.h"
#include "core/strings.h"

namespace velmdoc::pdftranslator {

namespace {

// Kinds that mark an error carrying a JobError; the text is the JobError's text form.
constexpr core::ErrorKind kCarriedJobErrorRetryable{"pdftranslator: job error"};
// Both kinds share one text, so only the kind's address tells them apart and records Retryable.
constexpr core::ErrorKind kCarriedJobErrorFinal{"pdftranslator: job error"};

constexpr std::size_t kMaxPublicMessage = 400;

// Checks the error itself, then its causes depth first, and returns the first carried JobError.
// The text is split at the first ": ", so "quota: limit: 5" gives Code "quota" and Message "limit:
// 5". Text without the separator all becomes Code.
std::optional<JobError> FindCarriedJobError(const core::Error& err) {
  const core::ErrorKind* kind = err.kind();
  if (kind == &kCarriedJobErrorRetryable || kind == &kCarriedJobErrorFinal) {
    JobError found;
    found.Retryable = kind == &kCarriedJobErrorRetryable;
    const std::string& text = err.text();
    std::size_t sep = text.find(": ");
    found.Code = text.substr(0, sep);
    if (sep != std::string::npos) found.Message = text.substr(sep + 2);
    return found;
  }
  for (const core::Error& cause : err.causes()) {
    if (auto found = FindCarriedJobError(cause)) return found;
  }
  return std::nullopt;
}

template <typename T>
bool OneOf(std::string_view value, std::initializer_list<T> options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

}  // namespace

std::string_view ResultKindName(ResultKind kind) {
  // Any kind other than kBilingual is named "translated".
  return kind == ResultKind::kBilingual ? kResultBilingual : kResultTranslated;
}

core::Result<ResultKind> ParseResultKind(std::string_view name) {
  if (name == kResultTranslated) return ResultKind::kTranslated;
  if (name == kResultBilingual) return ResultKind::kBilingual;
  return core::Fail(core::Errorf("pdftranslator: unknown result kind %q", name));
}

std::string_view ResultFileName(ResultKind kind) {
  return kind == ResultKind::kBilingual ? "bilingual.pdf" : "translated.pdf";
}

std::string JobError::Error() const {
  if (Message.empty()) return Code;
  return Code + ": " + Message;
}

core::Error JobErrorAsError(const JobError& job_error) {
  return core::Error(job_error.Retryable ? kCarriedJobErrorRetryable : kCarriedJobErrorFinal,
                     job_error.Error());
}

JobError PublicJobError(const core::Error& err) {
  // This is checked before the chain is searched, so unsafe artifacts win even over a carried
  // JobError and are never retryable.
  if (err.Is(kErrJobFileNotRegular)) {
    return JobError{"unsafe_artifact", "PDF translation artifacts are unsafe", false};
  }
  if (auto carried = FindCarriedJobError(err)) return *carried;
  std::string message(core::TrimASCIISpace(err.text()));
  if (message.empty()) message = "PDF translation failed";
  // Texts over 400 bytes are cut to 400 and get an ellipsis appended.
  if (message.size() > kMaxPublicMessage) {
    message.resize(kMaxPublicMessage);
    message += "…";
  }
  return JobError{"pipeline_failed", std::move(message), true};
}

EngineOptions EngineOptions::Normalized() const {
  EngineOptions out = *this;
  if (!OneOf(out.Kind, {kEngineKindClassic, kEngineKindNext, kEngineKindBuiltIn})) {
    out.Kind = kEngineKindNext;
  }
  if (!OneOf(out.LayoutMode, {std::string_view("overlay"), std::string_view("top_bottom"),
                              std::string_view("crop_concat"), std::string_view("side_by_side")})) {
    // This runs after Kind is normalized, so an unknown kind with an unknown layout gets
    // side_by_side.
    out.LayoutMode = out.Kind == kEngineKindClassic ? "top_bottom" : "side_by_side";
  }
  out.GlossaryText = std::string(core::TrimASCIISpace(out.GlossaryText));
  // Concurrency falls back to 8 when it is zero or negative and is capped at 64, so 100 becomes
  // 64. QPS gets a default but no upper bound.
  if (out.RequestConcurrency <= 0) out.RequestConcurrency = 8;
  if (out.RequestConcurrency > 64) out.RequestConcurrency = 64;
  if (out.RequestTimeoutSec <= 0) out.RequestTimeoutSec = 180;
  if (out.RequestTimeoutSec > 1800) out.RequestTimeoutSec = 1800;
  if (out.QPS <= 0) out.QPS = 20;
  if (out.TimeoutSec <= 0) out.TimeoutSec = 600;
  std::string kind = out.DefaultOutputKind;
  std::transform(kind.begin(), kind.end(), kind.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Compared after lower-casing, so "Bilingual" is kept as "bilingual"; anything else becomes
  // "both".
  if (!OneOf(kind, {std::string_view("both"), kResultBilingual, kResultTranslated})) kind = "both";
  out.DefaultOutputKind = kind;
  return out;
}

std::string ProviderID(std::string_view base_url) {
  std::string_view trimmed = core::TrimASCIISpace(base_url);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return core::Sha256Hex(trimmed);
}

Job NewJob(std::string id, const SubmitRequest& request) {
  Job job;
  job.id_ = std::move(id);
  job.client_request_id_ = request.ClientRequestID;
  job.source_path_ = request.SourcePath;
  job.source_language_ = request.SourceLanguage;
  job.target_language_ = request.TargetLanguage;
  job.output_kinds_ = request.OutputKinds;
  // Marks the identity as set, so UnmarshalJSON refuses this job afterwards. The request's Engine
  // options are not copied into the job.
  job.initialized_ = true;
  job.Status = Status::kQueued;
  job.Progress.Stage = kStageQueued;
  job.CreatedAt = core::Time::Now();
  job.UpdatedAt = job.CreatedAt;
  return job;
}

}  // namespace velmdoc::pdftranslator
