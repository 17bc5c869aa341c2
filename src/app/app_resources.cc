// EnsureFeatureResources and EnsureResources: installing the components a feature needs.
#include "app/app.h"
#include "cmdline/version.h"
#include "logging/std_log.h"
#include "platform/host.h"
#include "resources/json.h"

namespace velmdoc::app {

inline constexpr char kResourceProgressEvent[] = "velmdoc:resource-progress";

void App::SetAgentDevRuntime(std::string entry, std::string claude) {
  std::lock_guard lock(mu_);
  agent_dev_entry_ = std::move(entry);
  agent_dev_claude_ = std::move(claude);
}

core::Result<nlohmann::json> App::EnsureFeatureResources(const std::string& feature) {
  return EnsureDependencies(TRY(resources::FeatureDependencies(feature)));
}

core::Result<nlohmann::json> App::EnsureResources() {
  return EnsureDependencies(resources::Dependencies());
}

bool App::AgentRuntimeBesideExecutable() const {
  std::lock_guard lock(mu_);
  return !agent_dev_entry_.empty() && !agent_dev_claude_.empty();
}

core::Result<nlohmann::json> App::FeatureResourcesStatus(const std::string& feature) {
  auto deps = TRY(resources::FeatureDependencies(feature));
  if (AgentRuntimeBesideExecutable()) {
    std::erase_if(deps, [](const auto& d) { return d.Slot == resources::kAgentRuntimeSlot; });
  }
  const std::string root = TRY(resources::DefaultRoot());
  nlohmann::json slots = nlohmann::json::array();
  bool ready = true;
  for (const resources::SlotState& s : resources::InstalledState(root, deps)) {
    nlohmann::json slot = {{"slot", s.Slot}, {"ready", s.Ready}};
    if (!s.Error.empty()) slot["error"] = s.Error;
    slots.push_back(std::move(slot));
    ready = ready && s.Ready;
  }
  return nlohmann::json{{"feature", feature}, {"ready", ready}, {"slots", slots}};
}

core::Result<nlohmann::json> App::EnsureDependencies(std::vector<resources::Dependency> deps) {
  if (AgentRuntimeBesideExecutable()) {
    std::erase_if(deps, [](const auto& d) { return d.Slot == resources::kAgentRuntimeSlot; });
  }
  if (deps.empty()) return resources::ResultToJSON({});
  auto cfg = config::Load();
  if (!cfg) {
    logging::StdLogf("resources: load config failed: %v", cfg.error());
    return core::Fail(cfg.error());
  }
  auto root = resources::DefaultRoot();
  if (!root) {
    logging::StdLogf("resources: default root failed: %v", root.error());
    return core::Fail(root.error());
  }
  resources::DependencyInstall install;
  install.root = *root;
  install.api_base_url = cfg->APIBaseURL;
  install.platform = std::string(platform::HostOS());
  install.arch = std::string(platform::HostArch());
  install.app_version = std::string(cmdline::kAppVersion);
  install.progress = [this](const resources::Progress& p) {
    Emit(kResourceProgressEvent, resources::ProgressToJSON(p));
  };
  auto ctx = core::Context::WithTimeout(AppContext(), std::chrono::seconds(300));
  resources::DependencyOutcome outcome = resources::EnsureDependencyResources(ctx, deps, install);
  if (outcome.error) return core::Fail(*outcome.error);
  return resources::ResultToJSON(outcome.result);
}

}  // namespace velmdoc::app
