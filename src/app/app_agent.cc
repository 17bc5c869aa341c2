/*
 * Drives the built-in agent: SetUp builds a Parts bundle (runtime manager, service supervisor, the
 * paths of a development runtime and of a built-in service found beside the executable), and every
 * method takes a snapshot of it through parts(). A status comes from the development runtime when
 * both of its paths exist. Otherwise it comes from the manager, falling back to the built-in
 * service when the installed one is uninitialized or offline. Either way it is then merged with
 * the supervisor's service state. Initialize, update, restart and check all end in StartAgent,
 * which prepares the profile layout, ensures the default MCP entry, loads the model endpoint and
 * starts the supervisor with a fresh local token. LoadOpenKestoAgentConfig chooses that endpoint:
 * the custom "agent" endpoint when enabled, else the gateway's key and a selection from its model
 * list.
 */
#include "app/app_agent.h"

#include "agent/environment.h"
#include "agentmcp/mcp_config.h"
#include "agentmcp/probe.h"
#include "config/config.h"
#include "config/model_endpoint.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/strings.h"
#include "kestoapi/client.h"
#include "kestoapi/credentials.h"
#include "logging/logging.h"
#include "platform/host.h"
#include "platform/process.h"

namespace velmdoc::app {
namespace {

// Deadlines: kCheckDeadline for CheckAgent's remote check, kOperationDeadline for an install or
// update, kStopLimit for the destructor's stop, kModelsDeadline for the model list call.
constexpr auto kCheckDeadline = std::chrono::seconds(25);
constexpr auto kOperationDeadline = std::chrono::minutes(30);
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr auto kModelsDeadline = std::chrono::seconds(10);

// id and phase are always sent; the other fields only when set, so a progress with written 0 and
// total 100 becomes {id, phase, total: 100} with no "written".
nlohmann::json ProgressJSON(const agent::InstallProgress& p) {
  nlohmann::json j = {{"id", p.id}, {"phase", p.phase}};
  if (!p.slot.empty()) j["slot"] = p.slot;
  if (p.written != 0) j["written"] = p.written;
  if (p.total != 0) j["total"] = p.total;
  if (!p.error.empty()) j["error"] = p.error;
  return j;
}

// Comma-joins for the start-up log line, e.g. {"a","b"} gives "a,b" and an empty list gives "".
std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

}  // namespace

// Shared so a caller's snapshot stays alive across a later SetUp; start_mu serialises StartAgent
// so two callers cannot start the service twice.
struct AgentControl::Parts {
  std::unique_ptr<agent::Manager> manager;
  std::unique_ptr<agent::Supervisor> supervisor;
  std::mutex start_mu;
  std::string dev_entry;
  std::string dev_claude;
  std::string builtin_entry;
  std::string home_dir;
};

nlohmann::json ConnectionToJSON(const agent::Connection& c) {
  return {{"baseUrl", c.baseUrl},
          {"token", c.token},
          {"models", c.models},
          {"defaultModel", c.defaultModel},
          {"generation", c.generation}};
}

AgentControl::AgentControl(Emit emit, std::function<core::Context()> app_context)
    : emit_(std::move(emit)), app_context_(std::move(app_context)) {}

// Stop returns Ok before SetUp, and its error is ignored because the supervisor ends the service
// tree anyway.
AgentControl::~AgentControl() {
  core::IgnoreError(Stop(kStopLimit), "the supervisor kills the service tree either way");
}

// Parts is built completely before being published under mu_, so no reader ever sees a half-filled
// bundle; a repeated SetUp replaces it, while older snapshots keep their own supervisor.
void AgentControl::SetUp(AgentSetup setup) {
  auto p = std::make_shared<Parts>();
  p->manager = std::make_unique<agent::Manager>(
      agent::ManagerOptions{setup.app_data_dir, std::move(setup.resources)});
  if (!setup.executable.empty()) {
    if (auto dev = agent::ResolveBundledPaths(setup.executable, "linux", platform::HostArch())) {
      p->dev_entry = dev->first;
      p->dev_claude = dev->second;
    }
    if (auto builtin = agent::ResolveBuiltinService(setup.executable)) p->builtin_entry = *builtin;
  }
  p->supervisor = std::make_unique<agent::Supervisor>(std::move(setup.supervisor));
  p->home_dir = setup.home_dir;
  std::lock_guard lock(mu_);
  parts_ = std::move(p);
}

// Null before SetUp, which is why every caller checks it first.
std::shared_ptr<AgentControl::Parts> AgentControl::parts() const {
  std::lock_guard lock(mu_);
  return parts_;
}

// nullopt before SetUp or when either development path is empty.
std::optional<std::pair<std::string, std::string>> AgentControl::DevelopmentRuntime() const {
  auto p = parts();
  if (!p || !DevelopmentMode(*p)) return std::nullopt;
  return std::pair{p->dev_entry, p->dev_claude};
}

// Only a found built-in entry and a state of "uninitialized" or "offline" switch to the built-in
// service; "ready" or any other state passes through unchanged.
agent::Status AgentControl::WithBuiltinFallback(const Parts& p, agent::Status checked) const {
  if (p.builtin_entry.empty() || (checked.State != "uninitialized" && checked.State != "offline")) {
    return checked;
  }
  agent::Status s = p.manager->BuiltinStatus(app_context_(), p.builtin_entry);
  // What the resource server offers stays visible: the downloadable runtime can still be installed.
  s.AvailableVersion = checked.AvailableVersion;
  s.AvailableResourceVersion = checked.AvailableResourceVersion;
  s.DownloadSize = checked.DownloadSize;
  s.CheckError = checked.CheckError;
  return s;
}

// Both paths are required; a runtime with only one of them counts as absent.
bool AgentControl::DevelopmentMode(const Parts& p) const {
  return !p.dev_entry.empty() && !p.dev_claude.empty();
}

// The service state always overwrites; the error is replaced only when the service is "broken" and
// has error text.
agent::Status AgentControl::Merge(const Parts& p, agent::Status s) const {
  agent::ServiceStatus service = p.supervisor->Status();
  s.ServiceState = service.state;
  if (service.state == "broken" && !service.error.empty()) s.Error = service.error;
  return s;
}

// Before SetUp the status carries only the manager-missing error. Development mode reports "ready"
// with "bundled" versions without asking the manager.
agent::Status AgentControl::AgentStatus() {
  auto p = parts();
  if (!p) {
    agent::Status s;
    s.Error = kErrAgentManagerMissing.text;
    return s;
  }
  agent::Status s;
  if (DevelopmentMode(*p)) {
    s.State = "ready";
    s.InstalledVersion = s.InstalledAgentVersion = s.InstalledClaudeVersion = "bundled";
    s.EntryPath = p->dev_entry;
    s.ClaudePath = p->dev_claude;
    s.ConfigDir = p->manager->layout().ProfileDir;
    s.WorkspacesDir = p->manager->layout().WorkspacesDir;
  } else {
    s = WithBuiltinFallback(*p, p->manager->LocalStatus(app_context_()));
  }
  return Merge(*p, std::move(s));
}

// Development mode keeps the local status. Otherwise the manager's check replaces it under a
// 25-second deadline. A ready runtime whose service is not running is started here, and a start
// failure lands in Error rather than failing the call.
agent::Status AgentControl::CheckAgent() {
  auto p = parts();
  if (!p) return AgentStatus();
  agent::Status s = AgentStatus();
  if (!DevelopmentMode(*p)) {
    auto ctx = core::Context::WithTimeout(app_context_(), kCheckDeadline);
    s = p->manager->Check(ctx);
    ctx.Cancel();
    s = WithBuiltinFallback(*p, std::move(s));
  }
  if (s.State == "ready" && p->supervisor->Status().state != "running") {
    if (auto started = StartAgent(*p, s); !started) s.Error = started.error().text();
  }
  return Merge(*p, std::move(s));
}

// Development mode has nothing to install, so it only restarts; the outcome pairs the fresh status
// with the restart result.
agent::Outcome AgentControl::InitializeAgent() {
  auto p = parts();
  if (p && DevelopmentMode(*p)) {
    core::Status restarted = Restart();
    return {AgentStatus(), std::move(restarted)};
  }
  return RunOperation(false);
}

agent::Outcome AgentControl::UpdateAgent() { return RunOperation(true); }

// An update stops the service first because the install replaces its files. The progress callback
// holds its own copy of emit_. A failed install returns the manager's outcome without a restart.
// After a successful one, a restart failure is also written into the returned status's Error.
agent::Outcome AgentControl::RunOperation(bool update) {
  auto p = parts();
  if (!p) return {agent::Status{}, core::Fail(kErrAgentManagerMissing)};
  auto ctx = core::Context::WithTimeout(app_context_(), kOperationDeadline);
  if (update) {
    core::IgnoreError(p->supervisor->Stop(core::Context::Background()),
                      "the install replaces the files either way");
  }
  Emit emit = emit_;
  auto progress = [emit](const agent::InstallProgress& pr) {
    if (emit) emit("velmdoc:agent-progress", ProgressJSON(pr));
  };
  agent::Outcome out =
      update ? p->manager->Update(ctx, progress) : p->manager->Initialize(ctx, progress);
  ctx.Cancel();
  if (!out.result) return out;
  core::Status restarted = Restart();
  agent::Status status = AgentStatus();
  if (!restarted) status.Error = restarted.error().text();
  return {std::move(status), std::move(restarted)};
}

// The default MCP entry is re-ensured on each connection request, not only at start.
core::Result<agent::Connection> AgentControl::AgentConnection() {
  auto p = parts();
  if (!p) return core::Fail(kErrAgentSupervisorMissing);
  EnsureDefaultZoteroMCP(*p);
  return p->supervisor->GetConnection();
}

core::Result<AgentEndpoint> AgentControl::AgentModels() {
  return LoadOpenKestoAgentConfig(app_context_());
}

// Any state other than "ready" fails with its name, e.g. "Velmpilot resource is offline".
core::Status AgentControl::StartIfReady() {
  auto p = parts();
  if (!p) return core::Fail(kErrAgentNotInitialized);
  agent::Status s = AgentStatus();
  if (s.State != "ready") return core::Fail(core::Errorf("Velmpilot resource is %s", s.State));
  return StartAgent(*p, s);
}

// The stop has no deadline, and a failed stop returns before any start is tried.
core::Status AgentControl::Restart() {
  auto p = parts();
  if (!p) return core::Fail(kErrAgentSupervisorMissing);
  TRY(p->supervisor->Stop(core::Context::Background()));
  return StartIfReady();
}

// The stop is bounded by `bound`; before SetUp there is nothing to stop, so the result is Ok.
core::Status AgentControl::Stop(std::chrono::milliseconds bound) {
  auto p = parts();
  if (!p) return core::Ok();
  auto ctx = core::Context::WithTimeout(core::Context::Background(), bound);
  core::Status stopped = p->supervisor->Stop(ctx);
  ctx.Cancel();
  return stopped;
}

// Skipped when no home folder was given; a failure is ignored so the service still starts.
void AgentControl::EnsureDefaultZoteroMCP(const Parts& p) const {
  if (p.home_dir.empty()) return;
  core::IgnoreError(agentmcp::Ensure(p.manager->layout().ProfileDir, p.home_dir),
                    "a file the user broke is theirs to fix; the service starts without it");
}

// The running check is made inside start_mu, so a second concurrent caller returns Ok. Any failing
// step (layout, endpoint, environment, token) returns before Start. The entry and companion paths
// come from `status`, whichever runtime it describes.
core::Status AgentControl::StartAgent(Parts& p, const agent::Status& status) {
  std::lock_guard lock(p.start_mu);
  if (p.supervisor->Status().state == "running") return core::Ok();
  agent::Layout layout = TRY(p.manager->Prepare());
  EnsureDefaultZoteroMCP(p);
  core::Context ctx = app_context_();
  AgentEndpoint endpoint = TRY(LoadOpenKestoAgentConfig(ctx));
  logging::Info("agent: 启动 Velmpilot",
                {"models", Joined(endpoint.models), "default", endpoint.default_model});
  agent::EnvMap env = TRY(agent::BuildOpenKestoEnvironment(endpoint.base_url, endpoint.api_key,
                                                           endpoint.models, endpoint.default_model,
                                                           platform::CurrentEnvironment(), layout));
  agent::SetModelProtocol(env, endpoint.protocol);
  // A new token for every start.
  std::string token = TRY(agent::NewLocalToken());
  agent::ServiceConfig cfg{status.EntryPath,     status.ClaudePath,      token,
                           endpoint.models,      endpoint.default_model, layout.ProfileDir,
                           layout.WorkspacesDir, std::move(env),         layout.DiscoveryPath};
  return p.supervisor->Start(ctx, cfg);
}

// The port is registered as given. An out-of-range port such as 0 or 70000 is probed on
// agentmcp::kDefaultZoteroPort instead.
core::Result<std::string> AgentControl::RegisterZoteroMCP(int port) {
  auto p = parts();
  if (!p) return core::Fail(kErrAgentManagerMissing);
  agent::Layout layout = TRY(p->manager->Prepare());
  TRY(agentmcp::RegisterZotero(layout.ProfileDir, port));
  if (port < 1 || port > 65535) port = agentmcp::kDefaultZoteroPort;
  return agentmcp::ProbeMCPEndpoint(port);
}

// The whole file is read before the size check. An oversized file fails with kErrImportShape, and
// the profile is prepared only after the check passes.
core::Result<std::vector<std::string>> AgentControl::ImportMCPFile(const std::string& path) {
  auto p = parts();
  if (!p) return core::Fail(kErrAgentManagerMissing);
  std::string bytes = TRY(core::ReadFile(path));
  if (bytes.size() > agentmcp::kMaxImportBytes) return core::Fail(agentmcp::kErrImportShape);
  agent::Layout layout = TRY(p->manager->Prepare());
  return agentmcp::ImportFromBytes(layout.ProfileDir, bytes);
}

// Prepare runs first so the profile directory exists before the skills folder is made under it.
core::Result<std::string> AgentControl::SkillsFolder() {
  auto p = parts();
  if (!p) return core::Fail(kErrAgentManagerMissing);
  agent::Layout layout = TRY(p->manager->Prepare());
  std::string skills = core::JoinPath(layout.ProfileDir, "skills");
  TRY(core::MakeDirs(skills, 0700));
  return skills;
}

// A config load error or a custom-endpoint error fails at once. An enabled custom endpoint returns
// without any network call and uses the configured protocol. The gateway path fails when the
// trimmed key is blank, and it always uses the Anthropic protocol constant.
core::Result<AgentEndpoint> LoadOpenKestoAgentConfig(const core::Context& ctx) {
  config::Config cfg = TRY(config::Load());
  config::ModelService custom = config::CustomModelEndpoint(cfg, "agent");
  if (custom.error) return core::Fail(*custom.error);
  if (custom.enabled) {
    return AgentEndpoint{custom.endpoint.BaseURL, custom.endpoint.APIKey,
                         config::CustomModels(cfg, "agent"), custom.endpoint.Model,
                         config::NormalizeAgentProtocol(cfg.AgentProtocol)};
  }
  config::Config with_key = TRY(kestoapi::EnsureGatewayCredentials(ctx));
  std::string key(core::TrimSpace(with_key.KestoAPIKey));
  if (key.empty()) return core::Fail(kErrAgentNoGatewayKey);
  std::string base = config::GatewayBaseURL(with_key);
  std::vector<agent::OpenKestoModel> models;
  // The response must be an object with a "list" array. Non-object items are skipped, missing keys
  // become empty strings, and non-string providerTypes entries are dropped.
  auto decode = [&models](const nlohmann::json& data) -> core::Status {
    if (!data.is_object() || !data.contains("list") || !data["list"].is_array()) {
      return core::Fail(core::Error("models: list is missing"));
    }
    for (const auto& item : data["list"]) {
      if (!item.is_object()) continue;
      agent::OpenKestoModel m;
      m.ModelKey = item.value("modelKey", "");
      m.ProviderType = item.value("providerType", "");
      if (auto it = item.find("providerTypes"); it != item.end() && it->is_array()) {
        for (const auto& t : *it) {
          if (t.is_string()) m.ProviderTypes.push_back(t.get<std::string>());
        }
      }
      models.push_back(std::move(m));
    }
    return core::Ok();
  };
  auto call_ctx = core::Context::WithTimeout(ctx, kModelsDeadline);
  core::Status listed = kestoapi::Client::New(base).WithBearer(key).Do(
      call_ctx, "GET", "/v1/models", {}, std::nullopt, decode);
  call_ctx.Cancel();
  if (!listed) return core::Fail(core::Errorf("读取 OPEN KESTO AI 模型失败: %w", listed.error()));
  agent::ModelChoice choice = TRY(agent::SelectAnthropicModels(models, with_key.VelmpilotModel));
  return AgentEndpoint{base, key, choice.models, choice.default_model,
                       std::string(config::kAgentProtocolAnthropic)};
}

}  // namespace velmdoc::app
