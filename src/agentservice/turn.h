// One turn of a conversation: the user's message, then model calls and tool runs until the
// model answers without a tool, streamed to the client as events (one JSON object each).
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agentservice/interactions.h"
#include "agentservice/mcp.h"
#include "agentservice/model.h"
#include "agentservice/records.h"
#include "agentservice/settings.h"
#include "core/context.h"
#include "core/result.h"

namespace velmdoc::agentservice {

struct TurnRequest {
  std::string conversation_id;
  std::string turn_id;
  std::string prompt;
  std::string model;
  std::string permission_mode = "manual";  // "manual", "auto" or "plan"
  std::vector<std::string> attachment_ids;
  std::vector<std::string> context_paths;
  nlohmann::json references = nlohmann::json::array();
  std::string session_id;
};

// A turn request body, checked; kErrInvalidArgument with the reason otherwise.
core::Result<TurnRequest> ParseTurnRequest(const std::string& conversation_id,
                                           const std::string& body,
                                           const std::vector<std::string>& models);

struct TurnLimits {
  int max_steps = 24;                    // model calls per turn
  int max_reply_tokens = 8192;           // per model call
  std::int64_t context_tokens = 120000;  // estimated history size that triggers compaction
  int retries = 3;
  std::chrono::milliseconds first_backoff{500};
};

struct TurnDeps {
  const Settings* settings = nullptr;
  RecordStore* store = nullptr;
  ModelClient* model = nullptr;
  McpHub* mcp = nullptr;
  Interactions* interactions = nullptr;
  std::string attachments_dir;
  TurnLimits limits;
};

// Writes one event; false when the client went away.
using EmitEvent = std::function<bool(const nlohmann::json& event)>;

// Runs the turn to its end (answer, error, denial or interrupt); the last event is
// "turn_complete" or "error".
void RunTurn(const TurnDeps& deps, const TurnRequest& request, const core::Context& ctx,
             const EmitEvent& emit);

// Rough token count of a history (four bytes a token).
std::int64_t EstimateTokens(const nlohmann::json& messages);

}  // namespace velmdoc::agentservice
