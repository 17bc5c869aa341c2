// The PDF translation job: identity, state, progress, public error and engine options.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "core/time.h"

namespace velmdoc::pdftranslator {

// Error kinds callers test with Is(); the texts are fixed.
inline constexpr core::ErrorKind kErrJobPathEscapes{
    "pdftranslator: job path escapes the jobs root"};
inline constexpr core::ErrorKind kErrJobFileNotRegular{
    "pdftranslator: job file is not a regular file"};
inline constexpr core::ErrorKind kErrConflictingArtifactRecord{
    "pdftranslator: conflicting artifact record"};
inline constexpr core::ErrorKind kErrManifestPersistenceFailure{
    "pdftranslator: manifest persistence failure"};
inline constexpr core::ErrorKind kErrModuleClosed{"pdftranslator: module is closed"};
inline constexpr core::ErrorKind kErrOperationNotAllowed{
    "pdftranslator: operation is not allowed for this job"};
inline constexpr core::ErrorKind kErrResultUnavailable{"pdftranslator: result is unavailable"};
inline constexpr core::ErrorKind kErrRunCancelled{"pdftranslator: run cancelled"};
inline constexpr core::ErrorKind kErrRunStoppedForClose{"pdftranslator: run stopped for close"};
inline constexpr core::ErrorKind kErrSchedulerOperationalFailure{
    "pdftranslator: scheduler operational failure"};

class Job;

// Job status. Its text form exists only in the JSON form of a job.
enum class Status {
  kQueued,
  kAnalyzing,
  kTranslating,
  kRendering,
  kCompleted,
  kCancelling,
  kCancelled,
  kFailed
};

// "queued", "analyzing", ...
std::string_view StatusName(Status status);
// The status named `name`; "pdftranslator: unknown job status %q" for anything else.
core::Result<Status> ParseStatus(std::string_view name);

// A run stage is in progress: analyzing, translating or rendering.
bool IsRunning(Status status);
// A run may still be in flight: running or cancelling.
bool IsActive(Status status);
// Nothing more happens to the job unless the user acts: completed, cancelled or failed.
bool IsTerminal(Status status);

// Moves `job` to `to` when the state machine allows it (staying put always is); otherwise
// "%w: cannot move %s job to %s" with kErrOperationNotAllowed and the job is unchanged.
[[nodiscard]] core::Status Transition(Job& job, Status to);

// Stage shown in Progress: "queued", "analyzing", "translating", "rendering", "completed".
using Stage = std::string;
inline constexpr std::string_view kStageQueued = "queued";
inline constexpr std::string_view kStageAnalyzing = "analyzing";
inline constexpr std::string_view kStageTranslating = "translating";
inline constexpr std::string_view kStageRendering = "rendering";
inline constexpr std::string_view kStageCompleted = "completed";

// The outputs a run can produce, each with a fixed file name inside the job directory. In
// name order, so that a map keyed by kind encodes its keys as a map keyed by name did.
enum class ResultKind { kBilingual, kTranslated };
inline constexpr std::string_view kResultTranslated = "translated";
inline constexpr std::string_view kResultBilingual = "bilingual";
// "bilingual" / "translated".
std::string_view ResultKindName(ResultKind kind);
// The kind named `name`; "pdftranslator: unknown result kind %q" for anything else.
[[nodiscard]] core::Result<ResultKind> ParseResultKind(std::string_view name);
// "bilingual.pdf" / "translated.pdf".
std::string_view ResultFileName(ResultKind kind);

// Engine kinds.
inline constexpr std::string_view kEngineKindNext = "PDFMathTranslate-Next";
inline constexpr std::string_view kEngineKindClassic = "PDFMathTranslate";
// Our own engine, chosen by name; it takes the Next engine's options.
inline constexpr std::string_view kEngineKindBuiltIn = "velmdoc-engine";

struct Progress {
  std::string Detail;
  pdftranslator::Stage Stage;
  int Percent = 0;
  int CompletedUnits = 0;
  int TotalUnits = 0;
  int CompletedPages = 0;
  int TotalPages = 0;

  friend bool operator==(const Progress&, const Progress&) = default;
};

struct JobError {
  std::string Code;
  std::string Message;
  bool Retryable = false;

  // "code: message", or just the code when the message is empty.
  std::string Error() const;

  friend bool operator==(const JobError&, const JobError&) = default;
};

// Carries a JobError inside an error chain so that PublicJobError finds it again.
core::Error JobErrorAsError(const JobError& job_error);

// The public error of a failed run: unsafe artifacts, a JobError in the chain, or
// "pipeline_failed" with the (trimmed, at most 400-byte) error text.
JobError PublicJobError(const core::Error& err);

struct EngineOptions {
  std::string Kind;
  std::string LayoutMode;
  std::string GlossaryText;
  bool CompatEnhanced = false;
  std::string ScanHint;
  bool TranslateTable = false;
  bool NoWatermark = false;
  bool OCRWorkaround = false;
  bool AutoGlossary = false;
  int RequestConcurrency = 0;
  int RequestTimeoutSec = 0;
  int QPS = 0;
  std::string CustomFont;
  std::string DefaultOutputKind;
  std::string Model;
  std::string ProviderID;
  int TimeoutSec = 0;

  // A normalized copy (defaults and bounds applied); the receiver is unchanged.
  EngineOptions Normalized() const;

  friend bool operator==(const EngineOptions&, const EngineOptions&) = default;
};

// SHA-256 (lower-case hex) of the base URL trimmed of blanks and trailing "/".
std::string ProviderID(std::string_view base_url);

// Built in code by the loopback API and the bindings; never read from a wire.
struct SubmitRequest {
  std::string SourcePath;
  std::string SourceLanguage;
  std::string TargetLanguage;
  // The requested kinds by name, kept as given: an unknown one fails the run when it ends.
  std::vector<std::string> OutputKinds;
  std::string ClientRequestID;
  EngineOptions Engine;
};

class Job {
 public:
  Job() = default;

  const std::string& ID() const { return id_; }
  const std::string& ClientRequestID() const { return client_request_id_; }
  const std::string& SourcePath() const { return source_path_; }
  const std::string& SourceLanguage() const { return source_language_; }
  const std::string& TargetLanguage() const { return target_language_; }
  std::vector<std::string> OutputKinds() const { return output_kinds_; }
  bool Initialized() const { return initialized_; }

  // Decodes the JSON form into this job. Refused once the identity is set
  // ("pdftranslator: job identity is already initialized").
  [[nodiscard]] core::Status UnmarshalJSON(std::string_view data);

  core::Time CreatedAt;
  core::Time UpdatedAt;
  core::Time StartedAt;    // zero when unset
  core::Time CompletedAt;  // zero when unset
  pdftranslator::Status Status = Status::kQueued;
  pdftranslator::Progress Progress;
  double EstimatedCost = 0;
  double ChargedAmount = 0;
  std::map<ResultKind, std::string> OutputPaths;
  int CheckpointVersion = 0;
  std::optional<JobError> Error;

 private:
  friend Job NewJob(std::string id, const SubmitRequest& request);
  friend class JobCodec;

  std::string id_;
  std::string client_request_id_;
  std::string source_path_;
  std::string source_language_;
  std::string target_language_;
  std::vector<std::string> output_kinds_;
  bool initialized_ = false;
};

// Identity from the request, Status "queued", Progress stage "queued",
// CreatedAt = UpdatedAt = now, everything else zero.
Job NewJob(std::string id, const SubmitRequest& request);

// The JSON form (compact, fixed key order); the same form job.json holds.
std::string EncodeJob(const Job& job);
// Decodes into a fresh job.
[[nodiscard]] core::Result<Job> DecodeJob(std::string_view data);

}  // namespace velmdoc::pdftranslator
