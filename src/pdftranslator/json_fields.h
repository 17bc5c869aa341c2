// Typed field readers for the JSON records the store writes (job.json and the artifacts).
// Each leaves `out` unchanged when the key is absent or null, like the usual JSON decoders, and
// fails with "json: cannot decode %q as <type>" on a value of the wrong type or range.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace velmdoc::pdftranslator::json_fields {

using Json = nlohmann::ordered_json;

// Whole numbers are written without a fraction ("0", not "0.0"), as other readers expect.
Json JSONNumber(double value);

core::Error FieldError(std::string_view key, std::string_view want);
core::Status ReadString(const Json& obj, std::string_view key, std::string& out);
core::Status ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>& out);
// Integers outside the int range fail instead of wrapping.
core::Status ReadInt(const Json& obj, std::string_view key, int& out);
core::Status ReadDouble(const Json& obj, std::string_view key, double& out);
core::Status ReadBool(const Json& obj, std::string_view key, bool& out);

}  // namespace velmdoc::pdftranslator::json_fields
