/*
 * Reads the environment variables into Settings, trimming whitespace from each. It fails when the
 * token is shorter than 32 characters, when no usable model name is given or when the workspaces
 * folder is unset. Every other value is optional. The two numbers go through atoll and atoi, so an
 * absent or non-numeric value becomes 0, which means the default.
 */
#include "agentservice/settings.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/strings.h"

namespace velmdoc::agentservice {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(core::TrimSpace(v)) : std::string();
}

// The profile is <data>/ai/agent/profile; the data folder holds the translation jobs.
std::string AppDataFromProfile(const std::string& profile) {
  if (profile.empty()) return "";
  // For a profile of /x/ai/agent/profile this gives /x.
  return core::CleanPath(core::JoinPath(profile, "../../.."));
}

}  // namespace

core::Result<Settings> SettingsFromEnvironment() {
  Settings s;
  s.token = Env("QORV_LOCAL_TOKEN");
  if (s.token.size() < 32)
    return core::Fail(core::Error("velmdoc-agent: QORV_LOCAL_TOKEN is missing"));
  // Parsed without exceptions, so invalid JSON is not an array and leaves models empty, which
  // fails below. Entries that are not non-empty strings are dropped, so ["a", "", 3] gives ["a"].
  auto models = nlohmann::json::parse(Env("QORV_MODELS_JSON"), nullptr, false);
  if (models.is_array()) {
    for (const auto& m : models) {
      if (m.is_string() && !m.get<std::string>().empty()) s.models.push_back(m.get<std::string>());
    }
  }
  if (s.models.empty()) return core::Fail(core::Error("velmdoc-agent: QORV_MODELS_JSON is empty"));
  s.default_model = Env("QORV_DEFAULT_MODEL");
  // Without an explicit default, the first listed model is used.
  if (s.default_model.empty()) s.default_model = s.models.front();
  s.workspaces_dir = Env("QORV_WORKSPACES_DIR");
  if (s.workspaces_dir.empty()) {
    return core::Fail(core::Error("velmdoc-agent: QORV_WORKSPACES_DIR is missing"));
  }
  s.profile_dir = Env("CLAUDE_CONFIG_DIR");
  s.app_data_dir = AppDataFromProfile(s.profile_dir);
  s.model_base_url = std::string(core::TrimRightChar(Env("ANTHROPIC_BASE_URL"), '/'));
  s.model_api_key = Env("ANTHROPIC_AUTH_TOKEN");
  // The comparison ignores case; any other value keeps the Anthropic protocol.
  if (core::AsciiLower(Env("VELMDOC_AGENT_MODEL_PROTOCOL")) == "openai") {
    s.protocol = ModelProtocol::kOpenAIChat;
  }
  s.context_tokens = std::atoll(Env("VELMDOC_AGENT_CONTEXT_TOKENS").c_str());
  s.mcp_start_timeout_ms = std::atoi(Env("VELMDOC_AGENT_MCP_START_TIMEOUT_MS").c_str());
  return s;
}

}  // namespace velmdoc::agentservice
