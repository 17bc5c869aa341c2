#include "pdftranslator/job_json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/gofmt.h"
#include "pdftranslator/json_fields.h"

namespace velmdoc::pdftranslator {

namespace {

using Json = nlohmann::ordered_json;
using namespace json_fields;

// Whole numbers are written without a fraction ("0", not "0.0"), as other readers expect.
Json Number(double value) {
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e15) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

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

core::Status ReadTime(const Json& obj, std::string_view key, core::Time& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_string()) return core::Fail(FieldError(key, "time"));
  auto parsed = core::ParseRFC3339(it->get_ref<const std::string&>());
  if (!parsed) return core::Fail(core::Errorf("json: decode %q: %w", key, parsed.error()));
  out = *parsed;
  return core::Ok();
}

core::Status ReadProgress(const Json& obj, Progress& out) {
  auto it = obj.find("progress");
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_object()) return core::Fail(FieldError("progress", "object"));
  const Json& p = *it;
  TRY(ReadString(p, "detail", out.Detail));
  TRY(ReadString(p, "stage", out.Stage));
  TRY(ReadInt(p, "percent", out.Percent));
  TRY(ReadInt(p, "completedUnits", out.CompletedUnits));
  TRY(ReadInt(p, "totalUnits", out.TotalUnits));
  TRY(ReadInt(p, "completedPages", out.CompletedPages));
  TRY(ReadInt(p, "totalPages", out.TotalPages));
  return core::Ok();
}

core::Status ReadError(const Json& obj, std::optional<JobError>& out) {
  auto it = obj.find("error");
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_object()) return core::Fail(FieldError("error", "object"));
  JobError e;
  TRY(ReadString(*it, "code", e.Code));
  TRY(ReadString(*it, "message", e.Message));
  TRY(ReadBool(*it, "retryable", e.Retryable));
  out = std::move(e);
  return core::Ok();
}

}  // namespace

// Reaches the identity fields of Job while decoding.
class JobCodec {
 public:
  // Decodes job.json text straight into a job without building a document (List reads
  // thousands of these).
  static core::Status DecodeText(std::string_view data, Job& job);

  static core::Status Decode(const Json& obj, Job& job) {
    if (job.initialized_) {
      return core::Fail(core::Error("pdftranslator: job identity is already initialized"));
    }
    if (!obj.is_object()) return core::Fail(core::Error("json: job is not an object"));
    Job out;
    TRY(ReadString(obj, "id", out.id_));
    TRY(ReadString(obj, "clientRequestId", out.client_request_id_));
    TRY(ReadString(obj, "sourcePath", out.source_path_));
    TRY(ReadString(obj, "sourceLanguage", out.source_language_));
    TRY(ReadString(obj, "targetLanguage", out.target_language_));
    TRY(ReadOutputKinds(obj, out.output_kinds_));
    TRY(ReadTime(obj, "createdAt", out.CreatedAt));
    TRY(ReadTime(obj, "updatedAt", out.UpdatedAt));
    TRY(ReadTime(obj, "startedAt", out.StartedAt));
    TRY(ReadTime(obj, "completedAt", out.CompletedAt));
    TRY(ReadString(obj, "status", out.Status));
    TRY(ReadProgress(obj, out.Progress));
    TRY(ReadDouble(obj, "estimatedCost", out.EstimatedCost));
    TRY(ReadDouble(obj, "chargedAmount", out.ChargedAmount));
    TRY(ReadOutputPaths(obj, out.OutputPaths));
    TRY(ReadInt(obj, "checkpointVersion", out.CheckpointVersion));
    TRY(ReadError(obj, out.Error));
    out.initialized_ = true;
    job = std::move(out);
    return job.Validate();
  }

 private:
  static core::Status ReadOutputKinds(const Json& obj, std::vector<ResultKind>& out) {
    auto it = obj.find("outputKinds");
    if (it == obj.end() || it->is_null()) return core::Ok();
    if (!it->is_array()) return core::Fail(FieldError("outputKinds", "array"));
    for (const Json& kind : *it) {
      if (!kind.is_string()) return core::Fail(FieldError("outputKinds", "string"));
      out.push_back(kind.get<std::string>());
    }
    return core::Ok();
  }

  static core::Status ReadOutputPaths(const Json& obj, std::map<ResultKind, std::string>& out) {
    auto it = obj.find("outputPaths");
    if (it == obj.end() || it->is_null()) return core::Ok();
    if (!it->is_object()) return core::Fail(FieldError("outputPaths", "object"));
    for (const auto& [kind, path] : it->items()) {
      if (!path.is_string()) return core::Fail(FieldError("outputPaths", "string"));
      out[kind] = path.get<std::string>();
    }
    return core::Ok();
  }
};

Json JobToJSON(const Job& job) {
  Json out = Json::object();
  out["id"] = job.ID();
  if (!job.ClientRequestID().empty()) out["clientRequestId"] = job.ClientRequestID();
  out["sourcePath"] = job.SourcePath();
  out["sourceLanguage"] = job.SourceLanguage();
  out["targetLanguage"] = job.TargetLanguage();
  if (std::vector<ResultKind> kinds = job.OutputKinds(); !kinds.empty()) {
    out["outputKinds"] = std::move(kinds);
  }
  out["createdAt"] = core::FormatRFC3339Nano(job.CreatedAt);
  out["updatedAt"] = core::FormatRFC3339Nano(job.UpdatedAt);
  out["startedAt"] = core::FormatRFC3339Nano(job.StartedAt);
  out["completedAt"] = core::FormatRFC3339Nano(job.CompletedAt);
  out["status"] = job.Status;
  out["progress"] = ProgressToJSON(job.Progress);
  out["estimatedCost"] = Number(job.EstimatedCost);
  out["chargedAmount"] = Number(job.ChargedAmount);
  if (!job.OutputPaths.empty()) {
    Json paths = Json::object();
    for (const auto& [kind, path] : job.OutputPaths) paths[kind] = path;
    out["outputPaths"] = std::move(paths);
  }
  out["checkpointVersion"] = job.CheckpointVersion;
  if (job.Error) {
    out["error"] = Json{{"code", job.Error->Code},
                        {"message", job.Error->Message},
                        {"retryable", job.Error->Retryable}};
  }
  return out;
}

core::Result<Job> JobFromJSON(const Json& value) {
  Job job;
  TRY(JobCodec::Decode(value, job));
  return job;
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
  enum class Frame { kTop, kProgress, kError, kOutputPaths, kOutputKinds };

  struct Target {
    std::string* id;
    std::string* client_request_id;
    std::string* source_path;
    std::string* source_language;
    std::string* target_language;
    std::vector<ResultKind>* output_kinds;
    Job* job;
  };

  explicit JobSax(Target t) : t_(t) {}

  std::optional<core::Error> error;

  bool null() override { return Skipping() || !frames_.empty() || Fail("object"); }
  bool boolean(bool v) override {
    if (Skipping()) return true;
    if (frames_.empty()) return Fail("object");
    if (Current() == Frame::kError && key_ == "retryable") {
      error_value_.Retryable = v;
      return true;
    }
    return Unknown("bool");
  }
  bool number_integer(number_integer_t v) override { return Number(static_cast<double>(v), v); }
  bool number_unsigned(number_unsigned_t v) override {
    return Number(static_cast<double>(v), v > static_cast<std::uint64_t>(INT64_MAX)
                                              ? std::optional<std::int64_t>()
                                              : static_cast<std::int64_t>(v));
  }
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
      case Frame::kOutputPaths:
        t_.job->OutputPaths[key_] = std::move(v);
        return true;
      case Frame::kOutputKinds:
        t_.output_kinds->push_back(std::move(v));
        return true;
    }
    return true;
  }
  bool binary(binary_t&) override { return Fail("binary"); }
  bool start_object(std::size_t) override {
    if (Skipping()) return ++skip_, true;
    if (frames_.empty()) return frames_.push_back(Frame::kTop), true;
    if (Current() == Frame::kTop) {
      if (key_ == "progress") return frames_.push_back(Frame::kProgress), true;
      if (key_ == "error") {
        error_value_ = JobError{};
        return frames_.push_back(Frame::kError), true;
      }
      if (key_ == "outputPaths") return frames_.push_back(Frame::kOutputPaths), true;
    }
    if (KnownKey()) return Fail("object");
    return ++skip_, true;
  }
  bool key(string_t& k) override {
    if (!Skipping()) key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    if (Skipping()) return --skip_, true;
    if (Current() == Frame::kError) t_.job->Error = error_value_;
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (Skipping()) return ++skip_, true;
    if (frames_.empty()) return Fail("array");
    if (Current() == Frame::kTop && key_ == "outputKinds") {
      return frames_.push_back(Frame::kOutputKinds), true;
    }
    if (KnownKey()) return Fail("array");
    return ++skip_, true;
  }
  bool end_array() override {
    if (Skipping()) return --skip_, true;
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (!error) error = core::Error(std::string("json: ") + ex.what());
    return false;
  }

 private:
  bool Skipping() const { return skip_ > 0; }
  Frame Current() const { return frames_.back(); }

  bool Fail(std::string_view want) {
    if (!error) error = core::Errorf("json: cannot decode %q as %s", key_, want);
    return false;
  }

  // Keys whose value has a fixed type in the current frame; another type there is an error.
  bool KnownKey() const {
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
      case Frame::kOutputPaths:
      case Frame::kOutputKinds:
        return true;
    }
    return true;
  }

  bool Unknown(std::string_view type) { return KnownKey() ? Fail(type) : true; }

  bool Set(std::string& field, std::string& v) {
    field = std::move(v);
    return true;
  }

  bool SetTime(core::Time& field, const std::string& v) {
    auto parsed = core::ParseRFC3339(v);
    if (!parsed) {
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
    if (key_ == "status") return Set(t_.job->Status, v);
    if (key_ == "createdAt") return SetTime(t_.job->CreatedAt, v);
    if (key_ == "updatedAt") return SetTime(t_.job->UpdatedAt, v);
    if (key_ == "startedAt") return SetTime(t_.job->StartedAt, v);
    if (key_ == "completedAt") return SetTime(t_.job->CompletedAt, v);
    return Unknown("string");
  }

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
      default:
        return Unknown("number");
    }
  }

  Target t_;
  std::vector<Frame> frames_;
  std::string key_;
  int skip_ = 0;
  JobError error_value_;
};

}  // namespace

core::Status JobCodec::DecodeText(std::string_view data, Job& job) {
  if (job.initialized_) {
    return core::Fail(core::Error("pdftranslator: job identity is already initialized"));
  }
  Job out;
  JobSax sax({&out.id_, &out.client_request_id_, &out.source_path_, &out.source_language_,
              &out.target_language_, &out.output_kinds_, &out});
  bool ok = nlohmann::json::sax_parse(data, &sax, nlohmann::json::input_format_t::json,
                                      /*strict=*/true);
  if (!ok || sax.error) {
    return core::Fail(sax.error.value_or(core::Error("json: invalid job document")));
  }
  out.initialized_ = true;
  job = std::move(out);
  return job.Validate();
}

core::Status Job::UnmarshalJSON(std::string_view data) { return JobCodec::DecodeText(data, *this); }

core::Result<Job> DecodeJob(std::string_view data) {
  Job job;
  TRY(job.UnmarshalJSON(data));
  return job;
}

}  // namespace velmdoc::pdftranslator
