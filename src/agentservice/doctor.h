// "velmdoc-agent doctor": whether this service can run here (its workspace and records
// database) and whether the configured model service answers, as one JSON object.
#pragma once

#include <nlohmann/json.hpp>

#include "core/context.h"

namespace velmdoc::agentservice {

// {"status": "ok" | "broken", "qorvVersion", "claudeCodeVersion": "" (no companion),
//  "modelEndpoint": {"state": "not-configured" | "reachable" | "unreachable" | "refused", ...}}
nlohmann::json Doctor(const core::Context& ctx);

}  // namespace velmdoc::agentservice
