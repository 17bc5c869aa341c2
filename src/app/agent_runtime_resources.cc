/*
 * Adapts the shared resource installer to the three agent::RuntimeResources functions. Lookup
 * reads the installer's index. The manifest is fetched from the configured API base URL for the
 * runtime profile, the host OS and architecture, and the app version. Install runs
 * EnsureWithOptions with the request's limits and progress callback.
 */
#include "app/agent_runtime_resources.h"

#include "cmdline/version.h"
#include "config/config.h"
#include "platform/host.h"
#include "resources/resources.h"

namespace velmdoc::app {
namespace {

core::Result<agent::InstalledRuntime> Lookup(const std::string& root, const std::string& slot) {
  // TRY passes on the lookup failure, including when no install exists.
  resources::LookupResult found = TRY(resources::Lookup(root, slot));
  return agent::InstalledRuntime{found.Entry, found.Record};
}

core::Result<agent::RuntimeManifest> FetchManifest(const core::Context& ctx) {
  // A config that fails to load fails the manifest fetch before any request is made.
  config::Config cfg = TRY(config::Load());
  return resources::FetchManifest(ctx, cfg.APIBaseURL, agent::kRuntimeProfile, platform::HostOS(),
                                  platform::HostArch(), cmdline::kAppVersion);
}

core::Result<std::vector<std::string>> Install(const core::Context& ctx,
                                               const agent::InstallRequest& request) {
  resources::Limits limits;
  // A limit of zero or less keeps the installer's default for that limit.
  if (request.max_download > 0) limits.MaxDownloadBytes = request.max_download;
  if (request.max_files > 0) limits.MaxEntries = request.max_files;
  if (request.max_extracted > 0) limits.MaxUnpackedBytes = request.max_extracted;
  resources::ProgressFunc progress;
  if (request.progress) {
    // The callback holds request by reference, which holds because it is only called during
    // EnsureWithOptions below.
    progress = [&request](const resources::Progress& p) {
      request.progress({p.Slot, p.ID, p.Phase, p.Written, p.Total, p.Error});
    };
  }
  resources::EnsureResult result = TRY(resources::EnsureWithOptions(
      ctx, request.root, request.validate, limits, progress, request.manifest));
  // Cleanup warnings are returned alongside a successful install rather than failing it.
  return result.CleanupWarnings;
}

}  // namespace

agent::RuntimeResources InstallerRuntimeResources() { return {Lookup, FetchManifest, Install}; }

}  // namespace velmdoc::app
