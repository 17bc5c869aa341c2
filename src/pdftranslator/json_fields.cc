/*
 * Writes doubles as JSON numbers and reads typed fields out of parsed JSON objects. Each reader
 * looks up its key, leaves `out` untouched when the key is absent or null, and otherwise fails
 * through FieldError on a wrong type.
 */
#include "pdftranslator/json_fields.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/gofmt.h"

namespace velmdoc::pdftranslator::json_fields {

Json JSONNumber(double value) {
  // For example, 42.0 becomes the integer 42, while 0.5, NaN, infinity and 1e15 stay doubles; the
  // 1e15 bound keeps the int64 cast exact.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e15) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

core::Error FieldError(std::string_view key, std::string_view want) {
  return core::Errorf("json: cannot decode %q as %s", key, want);
}

core::Status ReadString(const Json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_string()) return core::Fail(FieldError(key, "string"));
  out = it->get_ref<const std::string&>();
  return core::Ok();
}

core::Status ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_array()) return core::Fail(FieldError(key, "array"));
  // Items are appended to `out` rather than replacing it, and items added before a non-string item
  // remain after the failure.
  for (const Json& item : *it) {
    if (!item.is_string()) return core::Fail(FieldError(key, "string"));
    out.push_back(item.get<std::string>());
  }
  return core::Ok();
}

core::Status ReadInt(const Json& obj, std::string_view key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (it->is_number_integer()) {
    // Unsigned values above INT64_MAX are clamped so they fail the range check below instead of
    // wrapping to a negative number.
    std::int64_t v = it->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                    it->get<std::uint64_t>(), INT64_MAX))
                                              : it->get<std::int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return core::Fail(FieldError(key, "int"));
    out = static_cast<int>(v);
    return core::Ok();
  }
  // Float literals fail here even when whole, such as 3.0.
  return core::Fail(FieldError(key, "int"));
}

core::Status ReadDouble(const Json& obj, std::string_view key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_number()) return core::Fail(FieldError(key, "number"));
  // Both integer and float literals are accepted.
  out = it->get<double>();
  return core::Ok();
}

core::Status ReadBool(const Json& obj, std::string_view key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_boolean()) return core::Fail(FieldError(key, "bool"));
  out = it->get<bool>();
  return core::Ok();
}

}  // namespace velmdoc::pdftranslator::json_fields
