// A history grown past the context budget is replaced by a summary the model writes, so a long
// conversation goes on instead of failing. Without a summary (the call failed) the oldest
// exchanges are dropped instead.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "agentservice/model.h"
#include "core/context.h"

namespace velmdoc::agentservice {

nlohmann::json CompactHistory(const core::Context& ctx, ModelClient& model,
                              const std::string& model_id, const nlohmann::json& history);

// The last `keep` messages, starting at a user message that is not a tool result.
nlohmann::json RecentExchanges(const nlohmann::json& history, std::size_t keep);

}  // namespace velmdoc::agentservice
