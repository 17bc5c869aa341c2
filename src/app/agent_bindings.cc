/*
 * Registers the agent's bridge methods under the given service name. Each method is a lambda that
 * forwards to the app's AgentControl or to App and turns the result into JSON. The lambdas hold
 * references to app and its agent, so both must outlive every call the registry makes.
 */
#include "app/agent_bindings.h"

namespace velmdoc::app {
namespace {

using nlohmann::json;

// An install or update answers its status; a failure is the call's error.
core::Result<json> OutcomeJSON(agent::Outcome out) {
  // A failed install or update returns only its error; the status is sent back only on success.
  if (!out.result) return core::Fail(out.result.error());
  return agent::StatusToJSON(out.status);
}

}  // namespace

void BindAgent(App& app, bridge::Registry& r, std::string_view service) {
  AgentControl& agent = app.Agent();
  r.Bind(service, "AgentStatus", [&agent] { return agent::StatusToJSON(agent.AgentStatus()); });
  r.Bind(service, "CheckAgent", [&agent] { return agent::StatusToJSON(agent.CheckAgent()); });
  r.Bind(service, "InitializeAgent",
         [&agent]() -> core::Result<json> { return OutcomeJSON(agent.InitializeAgent()); });
  r.Bind(service, "UpdateAgent",
         [&agent]() -> core::Result<json> { return OutcomeJSON(agent.UpdateAgent()); });
  r.Bind(service, "AgentConnection", [&agent]() -> core::Result<json> {
    // TRY passes the connection error straight back as the call's error.
    return ConnectionToJSON(TRY(agent.AgentConnection()));
  });
  r.Bind(service, "AgentModels", [&agent]() -> core::Result<json> {
    AgentEndpoint e = TRY(agent.AgentModels());
    // The reply carries the model list together with the default model.
    return json{{"models", e.models}, {"defaultModel", e.default_model}};
  });
  r.Bind(service, "AgentImportMCP", [&app] { return app.AgentImportMCP(); });
  r.Bind(service, "AgentRegisterZoteroMCP",
         [&agent](int port) { return agent.RegisterZoteroMCP(port); });
  r.Bind(service, "AgentSelectContext",
         [&app](bool directory_mode) { return app.AgentSelectContext(directory_mode); });
  r.Bind(service, "AgentOpenSkills", [&app] { return app.AgentOpenSkills(); });
}

}  // namespace velmdoc::app
