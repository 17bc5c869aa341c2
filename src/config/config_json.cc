/*
 * Converts Config to and from its JSON form by walking the shared field table. ToJSON writes every
 * field under its JSON key in table order. FromJSON starts from a default Config and overwrites
 * only the keys present, with DecodeValue checking each value's type against the member's type.
 * Decoding stops at the first wrongly typed key in table order and returns only the error, never a
 * partial record.
 */
#include "config/config_json.h"

#include <limits>

#include "config/config_fields.h"
#include "core/gofmt.h"
#include "core/json_parse.h"

namespace velmdoc::config {
namespace {

core::Error WrongType(std::string_view key, std::string_view want) {
  return core::Errorf("config: json: value of %q is not %s", key, want);
}

core::Result<std::string> TextValue(const nlohmann::json& v, std::string_view key) {
  // Both a null and a missing key leave a string empty, so the two cannot be told apart after
  // decoding.
  if (v.is_null()) return std::string();
  if (!v.is_string()) return core::Fail(WrongType(key, "a string"));
  return v.get<std::string>();
}

core::Status DecodeValue(const nlohmann::json& v, const internal::Field& field, Config& cfg) {
  // Like a typed decoder, null leaves the zero value in place.
  if (v.is_null()) return core::Ok();
  return std::visit(
      [&](auto member) -> core::Status {
        using T = std::remove_reference_t<decltype(cfg.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          cfg.*member = TRY(TextValue(v, field.json_key));
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) return core::Fail(WrongType(field.json_key, "a boolean"));
          cfg.*member = v.get<bool>();
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // nlohmann stores non-negative integers as unsigned. 42 takes the second branch and -5
          // the first; 9223372036854775808 (2^63) exceeds the int64 maximum and fails. Floats such
          // as 1.0 fail too.
          if (v.is_number_integer() && !v.is_number_unsigned()) {
            cfg.*member = v.get<std::int64_t>();
          } else if (v.is_number_unsigned() &&
                     v.get<std::uint64_t>() <=
                         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            cfg.*member = static_cast<std::int64_t>(v.get<std::uint64_t>());
          } else {
            return core::Fail(WrongType(field.json_key, "a 64-bit integer"));
          }
        } else {
          if (!v.is_array()) return core::Fail(WrongType(field.json_key, "an array"));
          std::vector<std::string> list;
          // A null element becomes an empty string. An element of another type fails, and the
          // error names the field's key rather than the index.
          for (const auto& elem : v) list.push_back(TRY(TextValue(elem, field.json_key)));
          cfg.*member = std::move(list);
        }
        return core::Ok();
      },
      field.member);
}

}  // namespace

nlohmann::ordered_json ToJSON(const Config& cfg) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const internal::Field& field : internal::Fields()) {
    const std::string key(field.json_key);
    std::visit([&](auto member) { out[key] = cfg.*member; }, field.member);
  }
  // These two keys are written and then removed, so an empty AgentRuntime or a zero
  // PrivacyPolicyAcceptedAt sends no key at all. Reading that JSON back gives the same zero
  // values.
  if (cfg.AgentRuntime.empty()) out.erase("agentRuntime");
  if (cfg.PrivacyPolicyAcceptedAt == 0) out.erase("privacyPolicyAcceptedAt");
  return out;
}

core::Result<Config> FromJSON(const nlohmann::json& json) {
  Config cfg;
  if (json.is_null()) return cfg;
  if (!json.is_object()) return core::Fail(core::Error("config: json: not an object"));
  for (const internal::Field& field : internal::Fields()) {
    auto it = json.find(field.json_key);
    if (it == json.end()) continue;
    TRY(DecodeValue(*it, field, cfg));
  }
  return cfg;
}

core::Result<Config> DecodeJSONText(std::string_view text) {
  auto json = core::ParseExternalJSON(text);
  // A parse failure is signalled by a discarded value, not by an exception.
  if (json.is_discarded()) return core::Fail(core::Error("config: json: invalid document"));
  return FromJSON(json);
}

}  // namespace velmdoc::config
