#include "app/agent_runtime_resources.h"

#include "cmdline/version.h"
#include "config/config.h"
#include "platform/host.h"
#include "resources/resources.h"

namespace velmdoc::app {
namespace {

agent::RuntimeResource FromInstaller(const resources::Resource& r) {
  return {r.Slot, r.ID, r.Version, r.Size, r.SHA256, r.DownloadURL, r.EntryRelPath, r.Generation};
}

resources::Resource ToInstaller(const agent::RuntimeResource& r) {
  return {r.Slot, r.ID, r.Version, r.Size, r.SHA256, r.DownloadURL, r.EntryRelPath, r.Generation};
}

core::Result<agent::InstalledRuntime> Lookup(const std::string& root, const std::string& slot) {
  resources::LookupResult found = TRY(resources::Lookup(root, slot));
  return agent::InstalledRuntime{found.Entry, FromInstaller(found.Record)};
}

core::Result<agent::RuntimeManifest> FetchManifest(const core::Context& ctx) {
  config::Config cfg = TRY(config::Load());
  resources::Manifest m =
      TRY(resources::FetchManifest(ctx, cfg.APIBaseURL, agent::kRuntimeProfile, platform::HostOS(),
                                   platform::HostArch(), cmdline::kAppVersion));
  agent::RuntimeManifest out{m.SchemaVersion, m.Profile, {}};
  for (const resources::Resource& r : m.Resources) out.Resources.push_back(FromInstaller(r));
  return out;
}

core::Result<std::vector<std::string>> Install(const core::Context& ctx,
                                               const agent::InstallRequest& request) {
  resources::Manifest manifest;
  manifest.SchemaVersion = request.manifest.SchemaVersion;
  manifest.Profile = request.manifest.Profile;
  for (const agent::RuntimeResource& r : request.manifest.Resources) {
    manifest.Resources.push_back(ToInstaller(r));
  }
  resources::Validator validate;
  if (request.validate) {
    validate = [&request](const core::Context& c, const std::string& entry,
                          const resources::Resource& r) {
      return request.validate(c, entry, FromInstaller(r));
    };
  }
  resources::Limits limits;
  if (request.max_download > 0) limits.MaxDownloadBytes = request.max_download;
  if (request.max_files > 0) limits.MaxEntries = request.max_files;
  if (request.max_extracted > 0) limits.MaxUnpackedBytes = request.max_extracted;
  resources::ProgressFunc progress;
  if (request.progress) {
    progress = [&request](const resources::Progress& p) {
      request.progress({p.Slot, p.ID, p.Phase, p.Written, p.Total, p.Error});
    };
  }
  resources::EnsureResult result =
      TRY(resources::EnsureWithOptions(ctx, request.root, validate, limits, progress, manifest));
  return result.CleanupWarnings;
}

}  // namespace

agent::RuntimeResources InstallerRuntimeResources() { return {Lookup, FetchManifest, Install}; }

}  // namespace velmdoc::app
