/*
 * Turns manifest and index JSON into Manifest, Index and Resource records, and turns records back
 * into JSON for the index file and the front end. Decoding goes through ParseObject, which reports
 * errors instead of throwing, and then reads each key with Field: a missing or null key keeps its
 * default and a value of the wrong JSON type fails the decode. Encoding uses ordered_json so keys
 * come out in the order they are set.
 */
#include "resources/json.h"

#include "core/gofmt.h"

namespace velmdoc::resources {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Go's decoding: absent keys keep their zero value, a value of the wrong type fails.
template <typename T>
core::Status Field(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  // A null value counts as absent.
  if (it == obj.end() || it->is_null()) return core::Ok();
  bool fits;
  if constexpr (std::is_same_v<T, std::string>) {
    fits = it->is_string();
  } else {
    // Non-string fields must be JSON integers: 2.0 and 1.5 both fail.
    fits = it->is_number_integer();
  }
  if (!fits)
    return core::Fail(
        core::Errorf("json: cannot unmarshal %s into field %s", it->type_name(), key));
  out = it->get<T>();
  return core::Ok();
}

core::Result<Resource> DecodeResource(const json& j) {
  if (!j.is_object()) return core::Fail(core::Error("json: resource is not an object"));
  Resource r;
  TRY(Field(j, "slot", r.Slot));
  TRY(Field(j, "id", r.ID));
  TRY(Field(j, "version", r.Version));
  TRY(Field(j, "size", r.Size));
  TRY(Field(j, "sha256", r.SHA256));
  TRY(Field(j, "downloadUrl", r.DownloadURL));
  TRY(Field(j, "entryRelPath", r.EntryRelPath));
  TRY(Field(j, "generation", r.Generation));
  return r;
}

core::Result<std::vector<Resource>> DecodeResources(const json& j) {
  std::vector<Resource> out;
  auto it = j.find("resources");
  // A missing or null "resources" gives an empty list; one malformed item fails the whole decode.
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return core::Fail(core::Error("json: resources is not a list"));
  for (const json& item : *it) out.push_back(TRY(DecodeResource(item)));
  return out;
}

core::Result<json> ParseObject(std::string_view body) {
  // The false argument turns off exceptions; a parse error yields a discarded value instead.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return core::Fail(core::Error("invalid character in JSON input"));
  if (!j.is_object()) return core::Fail(core::Errorf("json: cannot unmarshal %s", j.type_name()));
  return j;
}

core::Result<Manifest> DecodeManifestObject(const json& j) {
  Manifest m;
  TRY(Field(j, "schemaVersion", m.SchemaVersion));
  TRY(Field(j, "profile", m.Profile));
  if (auto it = j.find("groups"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return core::Fail(core::Error("json: groups is not an object"));
    for (const auto& [name, slots] : it->items()) {
      if (!slots.is_array()) return core::Fail(core::Error("json: group is not a list"));
      for (const json& slot : slots) {
        if (!slot.is_string()) return core::Fail(core::Error("json: group slot is not a string"));
        // Slots are appended in the order listed, and a group listed as an empty array gets no
        // entry in Groups.
        m.Groups[name].push_back(slot.get<std::string>());
      }
    }
  }
  m.Resources = TRY(DecodeResources(j));
  return m;
}

}  // namespace

core::Result<Manifest> DecodeManifest(std::string_view body) {
  json j = TRY(ParseObject(body));
  // The envelope form carries the manifest in a non-empty "data".
  auto data = j.find("data");
  // Enveloped when "data" is present and not null and "code" is absent or an integer.
  // {"code":"x","data":{}} is therefore decoded as a bare manifest, while
  // {"code":500,"msg":"busy","data":{}} fails with "resources manifest code 500: busy".
  bool enveloped = data != j.end() && !data->is_null() &&
                   (j.find("code") == j.end() || j["code"].is_number_integer());
  if (!enveloped) return DecodeManifestObject(j);
  // Safe to read as an int here: code is known to be absent (giving 0) or an integer.
  int code = j.value("code", 0);
  if (code != 0 && code != 200) {
    // A missing or non-string msg gives an empty message.
    std::string msg = j.contains("msg") && j["msg"].is_string() ? j["msg"].get<std::string>() : "";
    return core::Fail(core::Errorf("resources manifest code %d: %s", code, msg));
  }
  if (!data->is_object())
    return core::Fail(core::Errorf("json: cannot unmarshal %s", data->type_name()));
  return DecodeManifestObject(*data);
}

core::Result<Index> DecodeIndex(std::string_view body) {
  json j = TRY(ParseObject(body));
  Index index;
  TRY(Field(j, "schemaVersion", index.SchemaVersion));
  TRY(Field(j, "profile", index.Profile));
  index.Resources = TRY(DecodeResources(j));
  return index;
}

ordered_json ResourceToJSON(const Resource& r) {
  ordered_json j;
  j["slot"] = r.Slot;
  j["id"] = r.ID;
  j["version"] = r.Version;
  j["size"] = r.Size;
  j["sha256"] = r.SHA256;
  j["downloadUrl"] = r.DownloadURL;
  j["entryRelPath"] = r.EntryRelPath;
  // Omitted when empty; decoding treats an absent key as empty, so both forms decode alike.
  if (!r.Generation.empty()) j["generation"] = r.Generation;
  return j;
}

std::string EncodeIndex(const Index& index) {
  ordered_json j;
  j["schemaVersion"] = index.SchemaVersion;
  if (!index.Profile.empty()) j["profile"] = index.Profile;
  j["resources"] = ordered_json::array();
  for (const Resource& r : index.Resources) j["resources"].push_back(ResourceToJSON(r));
  return j.dump(2) + "\n";
}

ordered_json ProgressToJSON(const Progress& p) {
  ordered_json j;
  if (!p.Slot.empty()) j["slot"] = p.Slot;
  j["id"] = p.ID;
  j["phase"] = p.Phase;
  // Zero counts and empty strings are left out; id and phase are always present.
  if (p.Written != 0) j["written"] = p.Written;
  if (p.Total != 0) j["total"] = p.Total;
  if (!p.Error.empty()) j["error"] = p.Error;
  return j;
}

ordered_json ResultToJSON(const EnsureResult& r) {
  ordered_json j;
  // installed and skipped are always present, as arrays even when empty.
  j["installed"] = r.Installed;
  j["skipped"] = r.Skipped;
  if (!r.CleanupWarnings.empty()) j["cleanupWarnings"] = r.CleanupWarnings;
  return j;
}

}  // namespace velmdoc::resources
