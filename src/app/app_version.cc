// GetAppInfo, CheckForUpdate and the updater's set-up.
#include "app/app.h"
#include "app/updater_setup.h"
#include "cmdline/version.h"
#include "net/smart_transport.h"
#include "net/stall_guard.h"
#include "platform/host.h"

namespace velmdoc::app {

std::string ManifestURL(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/app/velmdoc/update-manifest";
}

std::optional<UpdaterSetup> MakeUpdaterSetup() {
  auto cfg = config::Load();
  std::string base =
      cfg && !cfg->APIBaseURL.empty() ? cfg->APIBaseURL : config::DefaultGatewayBaseURL();
  UpdaterSetup setup;
  setup.endpoint.manifest_url = ManifestURL(std::move(base));
  setup.endpoint.channel = "stable";
  setup.endpoint.current_version = std::string(cmdline::kAppVersion);
  setup.endpoint.platform = std::string(platform::HostOS());
  setup.endpoint.arch = std::string(platform::HostArch());
  // No overall time-out: a download may take long; the stall guard ends one that stops.
  setup.client = std::make_shared<net::Client>(std::make_shared<net::StallGuardTransport>(
      net::DefaultSmartTransport(), std::chrono::seconds(60)));
  return setup;
}

AppInfo App::GetAppInfo() {
  return AppInfo{std::string(cmdline::kAppName),    std::string(cmdline::kAppVersion),
                 std::string(cmdline::kBuildTime),  std::string(platform::HostOS()),
                 std::string(platform::HostArch()), "© 2026 Tollard. All rights reserved.",
                 "PDF 学术翻译与 Velmpilot"};
}

CheckResult App::CheckForUpdate() {
  CheckResult result;
  result.currentVersion = std::string(cmdline::kAppVersion);
  std::optional<UpdaterSetup> updater;
  {
    std::lock_guard lock(mu_);
    updater = updater_;
  }
  if (!updater) {
    result.error = "updater: not configured";
    return result;
  }
  auto found = desktop::updater::CheckManifest(AppContext(), *updater->client, updater->endpoint);
  if (!found) {
    result.error = found.error().text();
    return result;
  }
  if (!found->has_value()) return result;
  const desktop::updater::Release& release = **found;
  result.updateAvailable = true;
  ReleaseInfo info{release.version, release.notes, "", false};
  if (auto it = release.metadata.find("downloadUrl");
      it != release.metadata.end() && it->is_string()) {
    info.downloadUrl = it->get<std::string>();
  }
  if (auto it = release.metadata.find("mandatory");
      it != release.metadata.end() && it->is_boolean()) {
    info.mandatory = it->get<bool>();
  }
  result.release = info;
  return result;
}

}  // namespace velmdoc::app
