/*
 * Stores a job's engine options as engine.json and the glossary as a separate glossary.txt, then
 * reads both back. Writing always encodes the normalized options; the glossary text never goes
 * into engine.json, only a hasGlossary flag that the decoder ignores. Reading uses typed readers:
 * a missing or null key leaves the field as it was, but any wrong type or out-of-range integer
 * rejects the whole file. A rejected or unreadable engine.json yields normalized default options.
 * After a successful decode, GlossaryText is filled from glossary.txt before the result is
 * normalized.
 */
#include "pdftranslator/engine_files.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "pdftranslator/job_files.h"

namespace velmdoc::pdftranslator {

namespace {

using Json = nlohmann::ordered_json;

// Returns a copy without surrounding ASCII white space, e.g. " a b\n" gives "a b"; an empty or
// all-space input gives an empty string.
std::string TrimSpace(std::string_view s) {
  std::size_t begin = s.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string_view::npos) return "";
  std::size_t end = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(begin, end - begin + 1));
}

// Leaves the key out when the value is empty, so on reading the field keeps whatever value it had
// before.
void PutIfSet(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

// A zero value is left out as well, so 0 and a missing key decode alike.
void PutIfSet(Json& out, const char* key, int value) {
  if (value != 0) out[key] = value;
}

// Typed readers; a wrong type makes the whole file unreadable.
bool Get(const Json& obj, const char* key, std::string& out) {
  // A missing or null key counts as success and leaves `out` untouched.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool Get(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool Get(const Json& obj, const char* key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // Only JSON integers pass, so 2.0 fails. Values outside the 32-bit range, such as 3000000000,
  // fail instead of wrapping.
  if (!it->is_number_integer()) return false;
  std::int64_t v = it->get<std::int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

std::optional<EngineOptions> DecodeEngineJSON(const std::string& text) {
  // Parses without exceptions; malformed text gives a discarded value, which is handled like a
  // non-object.
  Json obj = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (obj.is_discarded() || !obj.is_object()) return std::nullopt;
  EngineOptions o;
  // The && chain stops at the first reader that rejects its key, and everything decoded so far is
  // thrown away with `o`.
  bool ok = Get(obj, "kind", o.Kind) && Get(obj, "layoutMode", o.LayoutMode) &&
            Get(obj, "compatEnhanced", o.CompatEnhanced) && Get(obj, "scanHint", o.ScanHint) &&
            Get(obj, "translateTable", o.TranslateTable) &&
            Get(obj, "noWatermark", o.NoWatermark) && Get(obj, "ocrWorkaround", o.OCRWorkaround) &&
            Get(obj, "autoGlossary", o.AutoGlossary) &&
            Get(obj, "requestConcurrency", o.RequestConcurrency) &&
            Get(obj, "requestTimeoutSec", o.RequestTimeoutSec) && Get(obj, "qps", o.QPS) &&
            Get(obj, "customFont", o.CustomFont) &&
            Get(obj, "defaultOutputKind", o.DefaultOutputKind) && Get(obj, "model", o.Model) &&
            Get(obj, "providerId", o.ProviderID) && Get(obj, "timeoutSec", o.TimeoutSec);
  if (!ok) return std::nullopt;
  return o;
}

}  // namespace

std::string EncodeEngineJSON(const EngineOptions& options) {
  // The normalized copy is encoded, not the options as given.
  EngineOptions o = options.Normalized();
  Json out = Json::object();
  out["kind"] = o.Kind;
  out["layoutMode"] = o.LayoutMode;
  out["compatEnhanced"] = o.CompatEnhanced;
  PutIfSet(out, "scanHint", o.ScanHint);
  // Only whether a glossary exists is recorded here; the text itself goes to glossary.txt.
  out["hasGlossary"] = !o.GlossaryText.empty();
  out["translateTable"] = o.TranslateTable;
  out["noWatermark"] = o.NoWatermark;
  out["ocrWorkaround"] = o.OCRWorkaround;
  out["autoGlossary"] = o.AutoGlossary;
  PutIfSet(out, "requestConcurrency", o.RequestConcurrency);
  PutIfSet(out, "requestTimeoutSec", o.RequestTimeoutSec);
  PutIfSet(out, "qps", o.QPS);
  PutIfSet(out, "customFont", o.CustomFont);
  PutIfSet(out, "defaultOutputKind", o.DefaultOutputKind);
  PutIfSet(out, "model", o.Model);
  PutIfSet(out, "providerId", o.ProviderID);
  PutIfSet(out, "timeoutSec", o.TimeoutSec);
  // Indent 2 with no ASCII escaping; invalid UTF-8 is replaced rather than throwing.
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

core::Status WriteEngineArtifacts(const std::string& job_dir, const EngineOptions& options,
                                  core::SyncFolder sync_folder) {
  EngineOptions normalized = options.Normalized();
  // engine.json is written first; when that fails, TRY returns before glossary.txt is touched.
  TRY(WriteJobFile(core::JoinPath(job_dir, kEngineFileName), EncodeEngineJSON(normalized),
                   sync_folder));
  std::string glossary_path = core::JoinPath(job_dir, kGlossaryFileName);
  // The unlink result is not checked, so a glossary.txt that does not exist is not an error.
  if (normalized.GlossaryText.empty()) {
    ::unlink(glossary_path.c_str());  // a leftover glossary must not reach the engine
    return core::Ok();
  }
  // ReadGlossary trims this trailing newline away again.
  return WriteJobFile(glossary_path, normalized.GlossaryText + "\n", sync_folder);
}

EngineOptions ReadEngineOptions(const std::string& job_dir) {
  auto text = core::ReadFile(core::JoinPath(job_dir, kEngineFileName));
  // An unreadable file gives default options rather than an error.
  if (!text) return EngineOptions{}.Normalized();
  std::optional<EngineOptions> decoded = DecodeEngineJSON(*text);
  if (!decoded) return EngineOptions{}.Normalized();
  // glossary.txt is read only after engine.json decoded, so with a broken engine.json an existing
  // glossary is ignored.
  decoded->GlossaryText = ReadGlossary(job_dir);
  return decoded->Normalized();
}

std::string ReadGlossary(const std::string& job_dir) {
  auto text = core::ReadFile(core::JoinPath(job_dir, kGlossaryFileName));
  if (!text) return "";
  return TrimSpace(*text);
}

}  // namespace velmdoc::pdftranslator
