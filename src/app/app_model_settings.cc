// SaveModelSettings: the custom model services of the agent and the translator.
#include "app/app.h"
#include "config/model_endpoint.h"

namespace velmdoc::app {
namespace {

constexpr const char* kAgentNotConnected = "配置已保存；Agent 尚未连接，请在 Agent 状态中重试。";

bool AgentSettingsChanged(const config::Config& before, const config::Config& after) {
  return before.AgentCustom != after.AgentCustom || before.AgentBaseURL != after.AgentBaseURL ||
         before.AgentAPIKey != after.AgentAPIKey || before.AgentModel != after.AgentModel ||
         config::CustomModels(before, "agent") != config::CustomModels(after, "agent") ||
         config::NormalizeAgentProtocol(before.AgentProtocol) !=
             config::NormalizeAgentProtocol(after.AgentProtocol);
}

}  // namespace

void App::SetAgentRestarter(std::function<core::Status()> restart) {
  std::lock_guard lock(mu_);
  restart_agent_ = std::move(restart);
}

core::Result<std::string> App::SaveModelSettings(config::Config incoming) {
  config::Config stored = TRY(config::Load());
  const bool agent_changed = AgentSettingsChanged(stored, incoming);
  TRY(SaveConfig(std::move(incoming)));
  std::function<core::Status()> restart;
  {
    std::lock_guard lock(mu_);
    restart = restart_agent_;
  }
  // Translation settings apply to the next job; only the agent's service has to restart.
  if (agent_changed && restart && !restart()) return std::string(kAgentNotConnected);
  return std::string();
}

}  // namespace velmdoc::app
