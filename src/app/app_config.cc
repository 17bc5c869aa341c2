// GetConfig, SaveConfig and applying the configuration to system integrations.
#include "app/app.h"
#include "config/model_endpoint.h"

namespace velmdoc::app {

config::Config App::GetConfig() {
  auto cfg = config::Load();
  return cfg ? *cfg : config::DefaultConfig();
}

core::Status App::SaveConfig(config::Config incoming) {
  // The vault is chosen through the notes export, never through this call.
  auto stored = config::Load();
  incoming.ObsidianVaultPath = stored ? stored->ObsidianVaultPath : std::string();
  for (const char* use : {"agent", "translation"}) {
    auto service = config::CustomModelEndpoint(incoming, use);
    if (service.error) return core::Fail(*service.error);
  }
  config::Config normalized = config::Normalize(std::move(incoming));
  TRY(config::Save(normalized));
  pdf_.OnConfigSaved();
  SyncIntegrationsFromConfig(normalized);
  return core::Ok();
}

}  // namespace velmdoc::app
