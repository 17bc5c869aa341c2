// The built-in agent as the application drives it: the runtime manager and the service
// supervisor, the model endpoint the service is started with (the user's custom endpoint or
// the gateway), and the MCP configuration steps around a start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/manager.h"
#include "agent/supervisor.h"
#include "core/context.h"
#include "core/result.h"

namespace velmdoc::app {

inline constexpr core::ErrorKind kErrAgentManagerMissing{"Velmpilot manager is not initialized"};
inline constexpr core::ErrorKind kErrAgentSupervisorMissing{
    "Velmpilot supervisor is not initialized"};
inline constexpr core::ErrorKind kErrAgentNotInitialized{"Velmpilot is not initialized"};
inline constexpr core::ErrorKind kErrAgentNoGatewayKey{
    "请先在 Velmdoc 登录Ardel AI 并生成 API Key"};

struct AgentSetup {
  std::string app_data_dir;
  agent::RuntimeResources resources;
  // The development runtime is looked for beside this executable; none when empty.
  std::string executable;
  agent::SupervisorOptions supervisor;
  // The user's home folder (the Zotero plug-in's settings live there).
  std::string home_dir;
};

// The model endpoint the service is started with.
struct AgentEndpoint {
  std::string base_url;
  std::string api_key;
  std::vector<std::string> models;
  std::string default_model;
  std::string protocol;  // "anthropic" or "openai"
};

class AgentControl {
 public:
  using Emit = std::function<void(const std::string& name, const nlohmann::json& data)>;
  AgentControl(Emit emit, std::function<core::Context()> app_context);
  ~AgentControl();

  // Creates the manager and supervisor; before it every method answers "not initialized".
  void SetUp(AgentSetup setup);

  agent::Status AgentStatus();
  agent::Status CheckAgent();
  agent::Outcome InitializeAgent();
  agent::Outcome UpdateAgent();
  core::Result<agent::Connection> AgentConnection();
  core::Result<AgentEndpoint> AgentModels();

  core::Status StartIfReady();
  core::Status Restart();
  core::Status Stop(std::chrono::milliseconds bound);

  core::Result<std::string> RegisterZoteroMCP(int port);
  core::Result<std::vector<std::string>> ImportMCPFile(const std::string& path);
  // The skills folder of the secured profile, created 0700.
  core::Result<std::string> SkillsFolder();
  // The service and companion paths of a runtime found beside the executable.
  std::optional<std::pair<std::string, std::string>> DevelopmentRuntime() const;

 private:
  struct Parts;
  std::shared_ptr<Parts> parts() const;
  bool DevelopmentMode(const Parts& p) const;
  // The built-in service when neither the development runtime nor the installed slot is there.
  agent::Status WithBuiltinFallback(const Parts& p, agent::Status checked) const;
  agent::Status Merge(const Parts& p, agent::Status s) const;
  core::Status StartAgent(Parts& p, const agent::Status& status);
  agent::Outcome RunOperation(bool update);
  void EnsureDefaultZoteroMCP(const Parts& p) const;

  Emit emit_;
  std::function<core::Context()> app_context_;
  mutable std::mutex mu_;
  std::shared_ptr<Parts> parts_;  // guarded by mu_; set once by SetUp
};

// The agent's model endpoint: the custom endpoint of the use "agent" when enabled, else the
// gateway's key and its Anthropic-style "velm-" models.
core::Result<AgentEndpoint> LoadOpenKestoAgentConfig(const core::Context& ctx);

nlohmann::json ConnectionToJSON(const agent::Connection& c);

}  // namespace velmdoc::app
