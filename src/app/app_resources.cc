// EnsureFeatureResources and EnsureResources: installing the components a feature needs.
#include <algorithm>

#include "app/app.h"
#include "app/pdf_translation.h"
#include "cmdline/version.h"
#include "logging/std_log.h"
#include "pdftranslator/engine_config.h"
#include "platform/host.h"
#include "resources/json.h"

namespace velmdoc::app {

// Emitted once for each progress callback during an install, with the payload produced by
// ProgressToJSON.
inline constexpr char kResourceProgressEvent[] = "velmdoc:resource-progress";

namespace {

// A component that only PDF translation uses (its packaged engine and translate sidecar).
bool OnlyForPDF(const resources::Dependency& d) {
  // True only for a component whose single feature is PDF translation. A component that other
  // features also list is never dropped by this test.
  return d.Features.size() == 1 && d.Features.front() == resources::kFeaturePDFTranslate;
}

// An engine found without the installer: an override, a development checkout, the built-in
// engine. One in the packaged slot counts too: it was installed with its feature.
bool PDFEngineFound() {
  // True when ResolveEngineLaunch finds a launch of kEngineKindNext among the engine paths.
  return pdftranslator::ResolveEngineLaunch(EnginePaths(), pdftranslator::kEngineKindNext)
      .has_value();
}

}  // namespace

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

// Both the entry path and the claude path must be set. With only one of them, the agent slot stays
// with the installer.
bool App::AgentRuntimeBesideExecutable() const {
  std::lock_guard lock(mu_);
  return !agent_dev_entry_.empty() && !agent_dev_claude_.empty();
}

// Filters in two steps: first the agent runtime slot when a runtime sits beside the executable,
// then every PDF-only component when an engine is found. For example, three dependencies with one
// agent slot and one PDF-only item shrink to one when both conditions hold.
std::vector<resources::Dependency> App::StillNeeded(std::vector<resources::Dependency> deps) const {
  if (AgentRuntimeBesideExecutable()) {
    std::erase_if(deps, [](const auto& d) { return d.Slot == resources::kAgentRuntimeSlot; });
  }
  bool has_pdf = std::ranges::any_of(deps, OnlyForPDF);
  // Asked only when it matters: the search looks at several folders.
  if (has_pdf && (options_.pdf_engine_found ? options_.pdf_engine_found() : PDFEngineFound())) {
    std::erase_if(deps, OnlyForPDF);
  }
  return deps;
}

// Reports state without installing anything. When every component is filtered out, the slot list
// is empty and "ready" stays true.
core::Result<nlohmann::json> App::FeatureResourcesStatus(const std::string& feature) {
  auto deps = StillNeeded(TRY(resources::FeatureDependencies(feature)));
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
  deps = StillNeeded(std::move(deps));
  // With nothing left to install, this returns an empty result before loading the configuration or
  // resolving the root.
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
  // The install is bounded at 300 seconds, and it also ends early when the application context is
  // cancelled, which ServiceShutdown does first.
  auto ctx = core::Context::WithTimeout(AppContext(), std::chrono::seconds(300));
  resources::DependencyOutcome outcome = resources::EnsureDependencyResources(ctx, deps, install);
  // An outcome error takes precedence, and any partial result is discarded.
  if (outcome.error) return core::Fail(*outcome.error);
  return resources::ResultToJSON(outcome.result);
}

}  // namespace velmdoc::app
