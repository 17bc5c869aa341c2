// Applying the configuration to launch at login, the file-manager entries and the agent local
// API.
#include "app/app.h"
#include "shellmenu/shellmenu.h"

namespace velmdoc::app {

void App::SyncIntegrationsFromConfig(config::Config cfg) {
  // Without a framework (install-option mode) launch at login waits for the next start.
  if (Framework() != nullptr) shellmenu::SyncAutostart(cfg.LaunchAtLogin);
  shellmenu::SyncContextMenuFromConfig(cfg);
  local_api_.Sync(cfg);
}

agentapi::CLIStatus App::GetCLIStatus() {
  auto cfg = config::Load();
  return agentapi::StatusOf(cfg ? *cfg : config::DefaultConfig());
}

}  // namespace velmdoc::app
