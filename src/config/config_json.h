// The JSON form of Config that crosses to the front end (and of old JSON configuration files).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "config/config.h"
#include "core/result.h"

namespace velmdoc::config {

// Keys in field order; "agentRuntime" is left out while empty and "privacyPolicyAcceptedAt"
// while zero.
nlohmann::ordered_json ToJSON(const Config& cfg);

// Missing keys (and nulls) take zero values, unknown keys are ignored, a value of the wrong type
// is an error. A JSON null as a whole gives the zero record.
core::Result<Config> FromJSON(const nlohmann::json& json);

// Parses `text` as JSON and decodes it with FromJSON.
core::Result<Config> DecodeJSONText(std::string_view text);

}  // namespace velmdoc::config
