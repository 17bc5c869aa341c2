/*
 * Tests the job types of the PDF translator: parsing and naming of statuses and result kinds, the
 * status state machine, the JSON encoding and decoding of jobs, how internal errors become public
 * job errors, and how engine options get their defaults and bounds. Most tests build a job with
 * NewJob from the shared Request baseline, change fields, then check the encoded JSON text or the
 * decoded job. Parsing JSON into ordered_json keeps keys in the order the encoder wrote them, so
 * key order itself is under test.
 */
#include "pdftranslator/types.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "pdftranslator/job_json.h"

namespace velmdoc::pdftranslator {
namespace {

using nlohmann::ordered_json;

// Collects an object's keys in document order, which ordered_json keeps, so tests can assert the
// exact order the encoder emits.
std::vector<std::string> Keys(const ordered_json& obj) {
  std::vector<std::string> keys;
  for (const auto& item : obj.items()) keys.push_back(item.key());
  return keys;
}

// Baseline request shared by the tests; each test clears or adds fields on a copy before calling
// NewJob.
SubmitRequest Request() {
  SubmitRequest req;
  req.SourcePath = "/home/u/paper.pdf";
  req.SourceLanguage = "en";
  req.TargetLanguage = "zh";
  req.OutputKinds = {"bilingual", "translated"};
  return req;
}

// Each of the eight names must parse and map back to the same text through StatusName.
TEST(JobStatusTest, OnlyTheEightStatusesParseAndNamesRoundTrip) {
  for (const char* status : {"queued", "analyzing", "translating", "rendering", "completed",
                             "cancelling", "cancelled", "failed"}) {
    SCOPED_TRACE(status);
    auto parsed = ParseStatus(status);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(StatusName(*parsed), status);
  }
  // Parsing is exact: case differs, trailing space and the empty string are all refused, and the
  // error quotes the input through core::Quote.
  for (const char* status : {"paused", "", "Queued", "queued "}) {
    SCOPED_TRACE(status);
    auto st = ParseStatus(status);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              std::string("pdftranslator: unknown job status ") + core::Quote(status));
  }
}

// Each case sets the job's status directly, then asks Transition for the move; a refused move must
// leave the status untouched.
TEST(JobStatusTest, TransitionRefusesMovesTheStateMachineForbids) {
  struct Case {
    Status from;
    Status to;
    bool allowed;
  };
  const Case cases[] = {
      {Status::kCancelled, Status::kQueued, true},
      {Status::kFailed, Status::kQueued, true},
      {Status::kQueued, Status::kAnalyzing, true},
      {Status::kAnalyzing, Status::kTranslating, true},
      {Status::kTranslating, Status::kAnalyzing, true},  // a stage the engine reports late
      {Status::kRendering, Status::kCompleted, true},
      {Status::kTranslating, Status::kQueued, true},  // interrupted run put back
      {Status::kCancelling, Status::kCancelled, true},
      {Status::kCompleted, Status::kCompleted, true},  // staying put
      {Status::kCompleted, Status::kQueued, false},
      {Status::kQueued, Status::kCompleted, false},
      {Status::kAnalyzing, Status::kCompleted, false},
      {Status::kCancelled, Status::kAnalyzing, false},
      {Status::kCancelling, Status::kTranslating, false},
      {Status::kFailed, Status::kCompleted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(StatusName(c.from)) + " -> " + std::string(StatusName(c.to)));
    // A fresh job per case keeps a successful move in one case from changing the starting state of
    // the next.
    Job job = NewJob("id", Request());
    job.Status = c.from;
    auto moved = Transition(job, c.to);
    EXPECT_EQ(moved.has_value(), c.allowed);
    // On success the job holds the new status, on refusal the old one, so Transition only writes
    // the job when the move is allowed.
    EXPECT_EQ(job.Status, c.allowed ? c.to : c.from);
    if (!c.allowed) {
      // A refusal carries kErrOperationNotAllowed and names both statuses, for example "cannot
      // move completed job to queued".
      EXPECT_TRUE(moved.error().Is(kErrOperationNotAllowed));
      EXPECT_EQ(moved.error().text(), std::string("pdftranslator: operation is not allowed for "
                                                  "this job: cannot move ") +
                                          std::string(StatusName(c.from)) + " job to " +
                                          std::string(StatusName(c.to)));
    }
  }
}

// With no output kinds and no client request id, those keys are left out; the thirteen listed keys
// always appear.
TEST(JobJSONTest, NewJobHasFixedKeysZeroTimesAndNoOptionalKeys) {
  SubmitRequest req = Request();
  req.OutputKinds.clear();
  Job job = NewJob("id-1", req);
  ordered_json encoded = ordered_json::parse(EncodeJob(job));
  EXPECT_EQ(Keys(encoded), (std::vector<std::string>{
                               "id", "sourcePath", "sourceLanguage", "targetLanguage", "createdAt",
                               "updatedAt", "startedAt", "completedAt", "status", "progress",
                               "estimatedCost", "chargedAmount", "checkpointVersion"}));
  // Times never set are still written, as the zero time string, rather than dropped.
  EXPECT_EQ(encoded["startedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(encoded["completedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(encoded["status"], "queued");
  EXPECT_EQ(Keys(encoded["progress"]),
            (std::vector<std::string>{"stage", "percent", "completedUnits", "totalUnits",
                                      "completedPages", "totalPages"}));
  // A new job's progress stage starts out matching its queued status.
  EXPECT_EQ(encoded["progress"]["stage"], "queued");
  // NewJob sets both timestamps from one reading, so they encode the same.
  EXPECT_EQ(encoded["createdAt"], encoded["updatedAt"]);
  // The encoder emits compact JSON, so a newline anywhere means pretty printing crept in.
  EXPECT_EQ(EncodeJob(job).find('\n'), std::string::npos);  // compact
}

// Fills every field, so the optional keys clientRequestId, outputKinds, outputPaths and error show
// where they slot into the fixed order.
TEST(JobJSONTest, FullJobKeepsKeyOrderAndRoundTrips) {
  SubmitRequest req = Request();
  req.ClientRequestID = "corr-7";
  Job job = NewJob("id-2", req);
  // core::Time takes seconds, nanoseconds and an offset in seconds; these four values exercise the
  // fraction and offset rules of the time format.
  job.CreatedAt = core::Time{1740795330, 123456789, 8 * 3600};
  job.UpdatedAt = core::Time{1740795331, 500000000, 0};
  job.StartedAt = core::Time{1740795332, 0, -5 * 3600};
  job.CompletedAt = core::Time{1740795333, 10, 0};
  job.Status = Status::kFailed;
  // The detail text comes first and is encoded as the first key of the progress object.
  job.Progress = Progress{"第 3 页", "translating", 42, 1, 2, 3, 4};
  job.EstimatedCost = 1.5;
  job.ChargedAmount = 0.25;
  // Given translated first, yet the encoded map lists bilingual first, so the output order does
  // not follow insertion order.
  job.OutputPaths = {{ResultKind::kTranslated, "/j/translated.pdf"},
                     {ResultKind::kBilingual, "/j/bilingual.pdf"}};
  job.CheckpointVersion = 3;
  job.Error = JobError{"pipeline_failed", "boom", true};

  std::string text = EncodeJob(job);
  ordered_json encoded = ordered_json::parse(text);
  EXPECT_EQ(Keys(encoded), (std::vector<std::string>{
                               "id", "clientRequestId", "sourcePath", "sourceLanguage",
                               "targetLanguage", "outputKinds", "createdAt", "updatedAt",
                               "startedAt", "completedAt", "status", "progress", "estimatedCost",
                               "chargedAmount", "outputPaths", "checkpointVersion", "error"}));
  // Nanoseconds 123456789 print in full, and the 8 * 3600 offset prints as +08:00 with the wall
  // clock shifted by eight hours.
  EXPECT_EQ(encoded["createdAt"], "2025-03-01T10:15:30.123456789+08:00");
  // Trailing zeros of the fraction are cut: 500000000 ns becomes .5, and a zero offset prints as
  // Z.
  EXPECT_EQ(encoded["updatedAt"], "2025-03-01T02:15:31.5Z");
  // Zero nanoseconds drop the fraction entirely; an offset of -5 * 3600 prints as -05:00.
  EXPECT_EQ(encoded["startedAt"], "2025-02-28T21:15:32-05:00");
  // 10 ns becomes .00000001: leading zeros stay, trailing ones go.
  EXPECT_EQ(encoded["completedAt"], "2025-03-01T02:15:33.00000001Z");
  EXPECT_EQ(Keys(encoded["progress"]).front(), "detail");
  EXPECT_EQ(Keys(encoded["error"]), (std::vector<std::string>{"code", "message", "retryable"}));
  EXPECT_EQ(Keys(encoded["outputPaths"]), (std::vector<std::string>{"bilingual", "translated"}));

  auto decoded = DecodeJob(text);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->ID(), "id-2");
  EXPECT_EQ(decoded->ClientRequestID(), "corr-7");
  EXPECT_EQ(decoded->OutputKinds(), req.OutputKinds);
  EXPECT_EQ(decoded->CreatedAt, job.CreatedAt);
  // Decoding keeps the original offset instead of converting to UTC, which is what lets
  // re-encoding match byte for byte.
  EXPECT_EQ(decoded->CreatedAt.offset_seconds, 8 * 3600);
  EXPECT_EQ(decoded->StartedAt, job.StartedAt);
  EXPECT_EQ(decoded->CompletedAt, job.CompletedAt);
  EXPECT_EQ(decoded->Progress, job.Progress);
  EXPECT_EQ(decoded->OutputPaths, job.OutputPaths);
  EXPECT_EQ(decoded->Error, job.Error);
  EXPECT_EQ(decoded->ChargedAmount, 0.25);
  // Re-encoding the decoded job must give the identical text, so decoding loses nothing the
  // encoder writes.
  EXPECT_EQ(EncodeJob(*decoded), text);
}

// Covers decode failures, refusing to overwrite an existing identity, and skipping unknown values.
TEST(JobJSONTest, DecodeRejectsUnknownStatusAndReinitialisation) {
  Job base = NewJob("id-3", Request());
  ordered_json doc = JobToJSON(base);
  doc["status"] = "paused";
  // Unknown keys are ignored, so the failure below comes only from the status.
  doc["somethingNew"] = 1;  // unknown keys are ignored
  auto decoded = DecodeJob(doc.dump());
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "pdftranslator: unknown job status \"paused\"");

  Job fresh = NewJob("id-4", Request());
  // UnmarshalJSON on a job that already has an identity refuses, and the job keeps its own ID.
  auto again = fresh.UnmarshalJSON(EncodeJob(base));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "pdftranslator: job identity is already initialized");
  EXPECT_EQ(fresh.ID(), "id-4");

  // The nested "id" inside the unknown "x" value must be skipped whole, not taken as the job's id;
  // a null error means no error.
  auto skipped = DecodeJob(
      "{\"x\":{\"y\":[1,{\"z\":2}],\"id\":\"inner\"},\"id\":\"a\",\"status\":\"queued\","
      "\"progress\":{\"extra\":[true],\"percent\":7},\"error\":null}");
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(skipped->ID(), "a");
  EXPECT_EQ(skipped->Progress.Percent, 7);
  EXPECT_FALSE(skipped->Error);

  // Each input fails for one reason: not an object, trailing text, a wrong value type, a
  // non-integer percent, or an output path keyed by a name that is not a result kind.
  for (const char* bad :
       {"", "[]", "5", "null", "{\"id\": 5}", "{\"createdAt\": \"yesterday\"}",
        "{\"progress\": {\"percent\": \"ten\"}}", "{\"progress\": {\"percent\": 1.5}}",
        "{\"outputKinds\": [1]}", "{\"error\": \"boom\"}", "{\"outputPaths\": {\"a\": 1}}",
        "{\"outputPaths\": {\"source\": \"/j/source.pdf\"}}",
        "{\"status\": \"queued\"} trailing"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeJob(bad));
  }
}

// The code and message are joined with ": ", and with an empty message the code stands alone.
TEST(JobErrorTest, TextForm) {
  EXPECT_EQ((JobError{"c", "m", false}).Error(), "c: m");
  EXPECT_EQ((JobError{"c", "", false}).Error(), "c");
}

// PublicJobError picks by kind: kErrJobFileNotRegular found anywhere in the wrapped chain gives a
// fixed non-retryable unsafe_artifact; a JobError wrapped inside comes back unchanged; anything
// else becomes a retryable pipeline_failed carrying the trimmed text.
TEST(PublicJobErrorTest, PicksUnsafeCarriedOrPipelineError) {
  core::Error unsafe = core::Errorf(
      "runner: %w", core::Errorf("%w: %s", core::Error(kErrJobFileNotRegular), "bilingual.pdf"));
  EXPECT_EQ(PublicJobError(unsafe),
            (JobError{"unsafe_artifact", "PDF translation artifacts are unsafe", false}));

  JobError carried{"quota_exceeded", "余额不足: 请充值", false};
  EXPECT_EQ(PublicJobError(core::Errorf("engine: %w", JobErrorAsError(carried))), carried);

  // Surrounding spaces and newlines are trimmed from the message.
  EXPECT_EQ(PublicJobError(core::Error("  engine exploded \n")),
            (JobError{"pipeline_failed", "engine exploded", true}));
  // Text that is blank after trimming is replaced by a generic message.
  EXPECT_EQ(PublicJobError(core::Error(" \t")).Message, "PDF translation failed");

  // The message limit is 400 characters: exactly 400 stay, and 401 are cut back to 400 followed by
  // an ellipsis.
  std::string exact(400, 'a');
  EXPECT_EQ(PublicJobError(core::Error(exact)).Message, exact);
  std::string longer = exact + "b";
  EXPECT_EQ(PublicJobError(core::Error(longer)).Message, exact + "…");
}

// Normalized returns a corrected copy: blank fields get defaults, out-of-range numbers get clamped
// or reset, and the receiver stays unchanged.
TEST(EngineOptionsTest, NormalizedAppliesDefaultsAndBounds) {
  EngineOptions zero;
  EngineOptions n = zero.Normalized();
  EXPECT_EQ(n.Kind, "PDFMathTranslate-Next");
  EXPECT_EQ(n.LayoutMode, "side_by_side");
  EXPECT_EQ(n.RequestConcurrency, 8);
  EXPECT_EQ(n.RequestTimeoutSec, 180);
  EXPECT_EQ(n.QPS, 20);
  EXPECT_EQ(n.TimeoutSec, 600);
  EXPECT_EQ(n.DefaultOutputKind, "both");
  EXPECT_EQ(zero, EngineOptions{});  // receiver unchanged

  struct Case {
    const char* name;
    EngineOptions in;
    std::function<void(const EngineOptions&)> check;
  };
  std::vector<Case> cases;
  EngineOptions o;
  // Kind names must match exactly; a name with the wrong case falls back to the default kind.
  o.Kind = "pdfmathtranslate";
  cases.push_back(
      {"wrong-case kind", o, [](auto& r) { EXPECT_EQ(r.Kind, "PDFMathTranslate-Next"); }});
  o = {};
  // The other known kind keeps its name and gets a different default layout than the default kind
  // does.
  o.Kind = "PDFMathTranslate";
  cases.push_back({"classic default layout", o, [](auto& r) {
                     EXPECT_EQ(r.Kind, "PDFMathTranslate");
                     EXPECT_EQ(r.LayoutMode, "top_bottom");
                   }});
  o = {};
  o.LayoutMode = "overlay";
  // Concurrency is capped at 64 and the request timeout at 1800 seconds, while QPS 1000 and
  // TimeoutSec 99999 pass unchanged.
  o.RequestConcurrency = 100;
  o.RequestTimeoutSec = 5000;
  o.QPS = 1000;
  o.TimeoutSec = 99999;
  // The default output kind is lowercased before it is checked, and the glossary is trimmed.
  o.DefaultOutputKind = "Bilingual";
  o.GlossaryText = "  a=b \n";
  cases.push_back({"bounds", o, [](auto& r) {
                     EXPECT_EQ(r.LayoutMode, "overlay");
                     EXPECT_EQ(r.RequestConcurrency, 64);
                     EXPECT_EQ(r.RequestTimeoutSec, 1800);
                     EXPECT_EQ(r.QPS, 1000);
                     EXPECT_EQ(r.TimeoutSec, 99999);
                     EXPECT_EQ(r.DefaultOutputKind, "bilingual");
                     EXPECT_EQ(r.GlossaryText, "a=b");
                   }});
  o = {};
  // Layout names are case-sensitive, so "Overlay" is unknown and falls back; a negative
  // concurrency resets to 8 and an unknown output kind to "both".
  o.LayoutMode = "Overlay";
  o.RequestConcurrency = -3;
  o.DefaultOutputKind = "pdf";
  cases.push_back({"unknown values", o, [](auto& r) {
                     EXPECT_EQ(r.LayoutMode, "side_by_side");
                     EXPECT_EQ(r.RequestConcurrency, 8);
                     EXPECT_EQ(r.DefaultOutputKind, "both");
                   }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(c.in.Normalized());
  }
}

// ProviderID trims surrounding whitespace and trailing slashes from the address, then returns a
// 64-character hex hash, so only the remaining text decides the id.
TEST(EngineOptionsTest, ProviderIDIgnoresBlanksAndTrailingSlashes) {
  std::string id = ProviderID("http://127.0.0.1:9/v1");
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(ProviderID("  http://127.0.0.1:9/v1// \n"), id);
  // Any difference left after trimming, here in the path, gives a different id.
  EXPECT_NE(ProviderID("http://127.0.0.1:9/v2"), id);
  // SHA-256 of the empty string.
  EXPECT_EQ(ProviderID(" / "), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Only the two kinds parse, exactly as ResultKindName writes them; "both" is an output-kind
// setting, not a result kind.
TEST(ResultKindTest, NamesAndFileNames) {
  for (ResultKind kind : {ResultKind::kTranslated, ResultKind::kBilingual}) {
    EXPECT_EQ(*ParseResultKind(ResultKindName(kind)), kind);
  }
  EXPECT_EQ(ResultFileName(ResultKind::kTranslated), "translated.pdf");
  EXPECT_EQ(ResultFileName(ResultKind::kBilingual), "bilingual.pdf");
  for (std::string_view bad : {"both", "Translated", "", "source"}) {
    auto parsed = ParseResultKind(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().text(),
              "pdftranslator: unknown result kind \"" + std::string(bad) + "\"");
  }
}

}  // namespace
}  // namespace velmdoc::pdftranslator
