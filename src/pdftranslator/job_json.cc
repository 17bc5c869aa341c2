/*
 * Converts a job to and from its job.json text. Encoding builds an ordered object through
 * JobToJSON, with progress nested by ProgressToJSON and money written by JSONNumber, then dumps it
 * compactly. Decoding builds no document: JobCodec::DecodeText runs a SAX handler that writes each
 * recognised key straight into a fresh Job, through a Target of pointers to its identity fields.
 * The handler tracks nesting with a stack of frames and counts how deep it is inside values it
 * skips. The status text is parsed only after the whole parse succeeds, and the caller's job is
 * replaced only then, so a failed decode leaves it untouched.
 */
#include "pdftranslator/job_json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/gofmt.h"
#include "pdftranslator/json_fields.h"

namespace velmdoc::pdftranslator {

namespace {

using Json = nlohmann::ordered_json;

// Writes "detail" only when it is non-empty; the stage and the five counters are always written,
// even when empty or zero.
Json ProgressToJSON(const Progress& p) {
  Json out = Json::object();
  if (!p.Detail.empty()) out["detail"] = p.Detail;
  out["stage"] = p.Stage;
  out["percent"] = p.Percent;
  out["completedUnits"] = p.CompletedUnits;
  out["totalUnits"] = p.TotalUnits;
  out["completedPages"] = p.CompletedPages;
  out["totalPages"] = p.TotalPages;
  return out;
}

}  // namespace

// Reaches the identity fields of Job while decoding.
class JobCodec {
 public:
  // Decodes job.json text straight into a job without building a document (List reads
  // thousands of these).
  static core::Status DecodeText(std::string_view data, Job& job);
};

// Omits "clientRequestId", "outputKinds", "outputPaths" and "error" when they are empty or absent;
// the four timestamps and the other keys are always written.
Json JobToJSON(const Job& job) {
  Json out = Json::object();
  out["id"] = job.ID();
  if (!job.ClientRequestID().empty()) out["clientRequestId"] = job.ClientRequestID();
  out["sourcePath"] = job.SourcePath();
  out["sourceLanguage"] = job.SourceLanguage();
  out["targetLanguage"] = job.TargetLanguage();
  // OutputKinds() returns a vector by value, so it is held in a local and moved into the object.
  if (std::vector<std::string> kinds = job.OutputKinds(); !kinds.empty()) {
    out["outputKinds"] = std::move(kinds);
  }
  out["createdAt"] = core::FormatRFC3339Nano(job.CreatedAt);
  out["updatedAt"] = core::FormatRFC3339Nano(job.UpdatedAt);
  out["startedAt"] = core::FormatRFC3339Nano(job.StartedAt);
  out["completedAt"] = core::FormatRFC3339Nano(job.CompletedAt);
  out["status"] = StatusName(job.Status);
  out["progress"] = ProgressToJSON(job.Progress);
  // Whole amounts come out as integers and others as doubles: for example 3.0 becomes 3 while 2.5
  // stays 2.5.
  out["estimatedCost"] = json_fields::JSONNumber(job.EstimatedCost);
  out["chargedAmount"] = json_fields::JSONNumber(job.ChargedAmount);
  if (!job.OutputPaths.empty()) {
    Json paths = Json::object();
    // Keys are result-kind names; the decoder maps them back with ParseResultKind and stops on any
    // name it does not know.
    for (const auto& [kind, path] : job.OutputPaths) paths[ResultKindName(kind)] = path;
    out["outputPaths"] = std::move(paths);
  }
  out["checkpointVersion"] = job.CheckpointVersion;
  // The error object is written only when the job has one, with all three of its fields.
  if (job.Error) {
    out["error"] = Json{{"code", job.Error->Code},
                        {"message", job.Error->Message},
                        {"retryable", job.Error->Retryable}};
  }
  return out;
}

std::string EncodeJob(const Job& job) {
  // Paths are bytes on some systems; invalid UTF-8 is replaced rather than thrown on.
  return JobToJSON(job).dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// SAX handler for the job form. Unknown keys (with any value) are skipped; a value of the wrong
// type stops the parse with an error, as for the document decoder.
class JobSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  // One frame is pushed for each container being read into the job; containers that are skipped
  // are counted in skip_ and push no frame.
  enum class Frame { kTop, kProgress, kError, kOutputPaths, kOutputKinds };

  // Pointers into the Job under construction, plus the caller's local status string; they must
  // stay valid for the whole parse. `job` is the same Job, used for its public fields.
  struct Target {
    std::string* id;
    std::string* client_request_id;
    std::string* source_path;
    std::string* source_language;
    std::string* target_language;
    std::vector<std::string>* output_kinds;
    std::string* status;
    Job* job;
  };

  explicit JobSax(Target t) : t_(t) {}

  // Holds the first failure only, because every setter checks it before writing; the reported
  // message therefore names the first bad key.
  std::optional<core::Error> error;

  // A null inside any object is accepted and leaves the field unchanged; a bare top-level null
  // fails as "object".
  bool null() override { return Skipping() || !frames_.empty() || Fail("object"); }
  bool boolean(bool v) override {
    if (Skipping()) return true;
    if (frames_.empty()) return Fail("object");
    // "retryable" inside the error object is the only place a boolean is stored.
    if (Current() == Frame::kError && key_ == "retryable") {
      error_value_.Retryable = v;
      return true;
    }
    return Unknown("bool");
  }
  // Integer literals pass both a double and the exact value, so int fields are checked without any
  // rounding.
  bool number_integer(number_integer_t v) override { return Number(static_cast<double>(v), v); }
  // An unsigned value above INT64_MAX has no exact form, so an int field given
  // 18446744073709551615 fails as "int".
  bool number_unsigned(number_unsigned_t v) override {
    return Number(static_cast<double>(v), v > static_cast<std::uint64_t>(INT64_MAX)
                                              ? std::optional<std::int64_t>()
                                              : static_cast<std::int64_t>(v));
  }
  // Float literals carry no whole value, so "percent": 5.0 fails, while "estimatedCost": 5.0 is
  // accepted.
  bool number_float(number_float_t v, const string_t&) override { return Number(v, std::nullopt); }
  bool string(string_t& v) override {
    if (Skipping()) return true;
    if (frames_.empty()) return Fail("object");
    switch (Current()) {
      case Frame::kTop:
        return TopString(v);
      case Frame::kProgress:
        if (key_ == "detail") return Set(t_.job->Progress.Detail, v);
        if (key_ == "stage") return Set(t_.job->Progress.Stage, v);
        return Unknown("string");
      case Frame::kError:
        if (key_ == "code") return Set(error_value_.Code, v);
        if (key_ == "message") return Set(error_value_.Message, v);
        return Unknown("string");
      case Frame::kOutputPaths: {
        // Only a finished run writes these, and only for the kinds it knows.
        auto kind = ParseResultKind(key_);
        // An unknown result kind stops the parse with ParseResultKind's error instead of being
        // skipped.
        if (!kind) {
          if (!error) error = kind.error();
          return false;
        }
        // When a kind is repeated, the later path wins.
        t_.job->OutputPaths[*kind] = std::move(v);
        return true;
      }
      case Frame::kOutputKinds:
        // Items are appended in order, duplicates included, without being checked against the
        // known kinds.
        t_.output_kinds->push_back(std::move(v));
        return true;
    }
    // Reached only if the frame holds a value outside the enum.
    return true;
  }
  // Binary values are not part of JSON text; if one arrives it fails as "binary".
  bool binary(binary_t&) override { return Fail("binary"); }
  // The first object opens the top frame. Under the top frame, "progress", "error" and
  // "outputPaths" open their own frames. Any other object fails if its key expects another type,
  // and is otherwise skipped, with each nested object or array adding one to the skip depth.
  bool start_object(std::size_t) override {
    if (Skipping()) return ++skip_, true;
    if (frames_.empty()) return frames_.push_back(Frame::kTop), true;
    if (Current() == Frame::kTop) {
      if (key_ == "progress") return frames_.push_back(Frame::kProgress), true;
      if (key_ == "error") {
        // Clearing the error value means a repeated "error" key cannot carry fields over from the
        // earlier object.
        error_value_ = JobError{};
        return frames_.push_back(Frame::kError), true;
      }
      if (key_ == "outputPaths") return frames_.push_back(Frame::kOutputPaths), true;
    }
    // For example, "id": {} at the top fails as "object", and any object inside outputPaths or
    // outputKinds fails too.
    if (KnownKey()) return Fail("object");
    return ++skip_, true;
  }
  bool key(string_t& k) override {
    // Keys inside a skipped value are ignored, so key_ keeps naming the field whose value is being
    // skipped.
    if (!Skipping()) key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    if (Skipping()) return --skip_, true;
    // Job::Error is set only when the error object closes, from the fields gathered while it was
    // open.
    if (Current() == Frame::kError) t_.job->Error = error_value_;
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (Skipping()) return ++skip_, true;
    // A top-level array fails; only an array under "outputKinds" at the top is read.
    if (frames_.empty()) return Fail("array");
    if (Current() == Frame::kTop && key_ == "outputKinds") {
      return frames_.push_back(Frame::kOutputKinds), true;
    }
    if (KnownKey()) return Fail("array");
    return ++skip_, true;
  }
  bool end_array() override {
    // Frames are popped only by the matching end event, so the stack stays balanced with the start
    // events that pushed it.
    if (Skipping()) return --skip_, true;
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Syntax errors get a "json: " prefix, but they never replace an error recorded earlier;
    // returning false stops the parse.
    if (!error) error = core::Error(std::string("json: ") + ex.what());
    return false;
  }

 private:
  bool Skipping() const { return skip_ > 0; }
  // Requires a non-empty stack; each caller first checks frames_.empty(), or relies on a matching
  // start event.
  Frame Current() const { return frames_.back(); }

  // The message names key_, the last key read, for example: json: cannot decode "percent" as int.
  bool Fail(std::string_view want) {
    if (!error) error = json_fields::FieldError(key_, want);
    return false;
  }

  // Keys whose value has a fixed type in the current frame; another type there is an error.
  bool KnownKey() const {
    // A key in these lists has one fixed type in its frame, so a value of any other type is an
    // error rather than being skipped.
    static constexpr std::string_view kTopKeys[] = {"id",
                                                    "clientRequestId",
                                                    "sourcePath",
                                                    "sourceLanguage",
                                                    "targetLanguage",
                                                    "outputKinds",
                                                    "createdAt",
                                                    "updatedAt",
                                                    "startedAt",
                                                    "completedAt",
                                                    "status",
                                                    "progress",
                                                    "estimatedCost",
                                                    "chargedAmount",
                                                    "outputPaths",
                                                    "checkpointVersion",
                                                    "error"};
    static constexpr std::string_view kProgressKeys[] = {
        "detail",     "stage",          "percent",   "completedUnits",
        "totalUnits", "completedPages", "totalPages"};
    static constexpr std::string_view kErrorKeys[] = {"code", "message", "retryable"};
    auto in = [&](auto& keys) {
      return std::find(std::begin(keys), std::end(keys), key_) != std::end(keys);
    };
    switch (Current()) {
      case Frame::kTop:
        return in(kTopKeys);
      case Frame::kProgress:
        return in(kProgressKeys);
      case Frame::kError:
        return in(kErrorKeys);
      // Every item here must be a string, so any other type counts as known and fails.
      case Frame::kOutputPaths:
      case Frame::kOutputKinds:
        return true;
    }
    return true;
  }

  // For example, "status": 3 fails as "number", while "extra": 3 is silently ignored.
  bool Unknown(std::string_view type) { return KnownKey() ? Fail(type) : true; }

  // Moves the parser's buffer into the field instead of copying it.
  bool Set(std::string& field, std::string& v) {
    field = std::move(v);
    return true;
  }

  bool SetTime(core::Time& field, const std::string& v) {
    auto parsed = core::ParseRFC3339(v);
    if (!parsed) {
      // The error wraps ParseRFC3339's reason and adds the key, so a caller can see which
      // timestamp was malformed.
      if (!error) error = core::Errorf("json: decode %q: %w", key_, parsed.error());
      return false;
    }
    field = *parsed;
    return true;
  }

  bool TopString(std::string& v) {
    if (key_ == "id") return Set(*t_.id, v);
    if (key_ == "clientRequestId") return Set(*t_.client_request_id, v);
    if (key_ == "sourcePath") return Set(*t_.source_path, v);
    if (key_ == "sourceLanguage") return Set(*t_.source_language, v);
    if (key_ == "targetLanguage") return Set(*t_.target_language, v);
    if (key_ == "status") return Set(*t_.status, v);
    if (key_ == "createdAt") return SetTime(t_.job->CreatedAt, v);
    if (key_ == "updatedAt") return SetTime(t_.job->UpdatedAt, v);
    if (key_ == "startedAt") return SetTime(t_.job->StartedAt, v);
    if (key_ == "completedAt") return SetTime(t_.job->CompletedAt, v);
    return Unknown("string");
  }

  // A missing whole value, from a float literal or a huge unsigned, fails, and so does anything
  // outside int: 3000000000 fails instead of wrapping.
  bool SetInt(int& field, std::optional<std::int64_t> v) {
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return Fail("int");
    field = static_cast<int>(*v);
    return true;
  }

  // `whole` is set for integer literals only.
  bool Number(double v, std::optional<std::int64_t> whole) {
    if (Skipping()) return true;
    if (frames_.empty()) return Fail("object");
    Job& job = *t_.job;
    switch (Current()) {
      case Frame::kTop:
        // The money fields take any numeric literal as a double, whole or not.
        if (key_ == "estimatedCost") return job.EstimatedCost = v, true;
        if (key_ == "chargedAmount") return job.ChargedAmount = v, true;
        if (key_ == "checkpointVersion") return SetInt(job.CheckpointVersion, whole);
        return Unknown("number");
      case Frame::kProgress:
        if (key_ == "percent") return SetInt(job.Progress.Percent, whole);
        if (key_ == "completedUnits") return SetInt(job.Progress.CompletedUnits, whole);
        if (key_ == "totalUnits") return SetInt(job.Progress.TotalUnits, whole);
        if (key_ == "completedPages") return SetInt(job.Progress.CompletedPages, whole);
        if (key_ == "totalPages") return SetInt(job.Progress.TotalPages, whole);
        return Unknown("number");
      // The error, outputPaths and outputKinds frames hold no numbers, so a number there fails
      // wherever its key is known.
      default:
        return Unknown("number");
    }
  }

  Target t_;
  std::vector<Frame> frames_;
  std::string key_;
  // The number of skipped containers still open; a value above zero means every event is ignored
  // until it falls back to zero.
  int skip_ = 0;
  // Gathers the fields of the "error" object until end_object stores it on the job.
  JobError error_value_;
};

}  // namespace

core::Status JobCodec::DecodeText(std::string_view data, Job& job) {
  // A job that already has its identity is never decoded over; the caller must start from a job
  // that is not yet initialised.
  if (job.initialized_) {
    return core::Fail(core::Error("pdftranslator: job identity is already initialized"));
  }
  Job out;
  std::string status;
  JobSax sax({&out.id_, &out.client_request_id_, &out.source_path_, &out.source_language_,
              &out.target_language_, &out.output_kinds_, &status, &out});
  // With strict=true, any content after the single document makes the parse fail.
  bool ok = nlohmann::json::sax_parse(data, &sax, nlohmann::json::input_format_t::json,
                                      /*strict=*/true);
  if (!ok || sax.error) {
    // The fallback message is used when the parse failed without the handler recording a reason.
    return core::Fail(sax.error.value_or(core::Error("json: invalid job document")));
  }
  // If the status is invalid, this returns before initialized_ is set and before the caller's job
  // is touched.
  out.Status = TRY(ParseStatus(status));
  out.initialized_ = true;
  // The caller's whole job is replaced, so fields missing from the text take the defaults of a new
  // Job.
  job = std::move(out);
  return core::Ok();
}

core::Status Job::UnmarshalJSON(std::string_view data) { return JobCodec::DecodeText(data, *this); }

core::Result<Job> DecodeJob(std::string_view data) {
  Job job;
  // Fails on an invalid document; the returned job is initialised only on success.
  TRY(job.UnmarshalJSON(data));
  return job;
}

}  // namespace velmdoc::pdftranslator
