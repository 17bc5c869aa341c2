// What the service learns from its environment: the local token, the models, its folders and
// the model service it calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace velmdoc::agentservice {

enum class ModelProtocol { kAnthropicMessages, kOpenAIChat };

struct Settings {
  std::string token;
  std::vector<std::string> models;
  std::string default_model;
  std::string workspaces_dir;  // records database and uploads live here
  std::string profile_dir;     // mcp.json and skills/
  std::string app_data_dir;    // the application's data folder (translated PDFs and jobs)
  std::string model_base_url;
  std::string model_api_key;
  ModelProtocol protocol = ModelProtocol::kAnthropicMessages;
  std::int64_t context_tokens = 0;  // compaction threshold; 0: the default
  int mcp_start_timeout_ms = 0;     // an MCP server's start and tool listing; 0: the default
};

// Reads the variables the supervisor sets; a missing token or model list is an error.
core::Result<Settings> SettingsFromEnvironment();

}  // namespace velmdoc::agentservice
