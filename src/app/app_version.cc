// GetAppInfo, CheckForUpdate and the updater's set-up.
#include <chrono>

#include "app/app.h"
#include "app/update_errors.h"
#include "app/updater_setup.h"
#include "cmdline/version.h"
#include "logging/logging.h"
#include "logging/std_log.h"
#include "net/smart_transport.h"
#include "net/stall_guard.h"
#include "platform/host.h"
#include "platform/shell.h"
#include "updater/skipped_version.h"
#include "updater/updater.h"

namespace velmdoc::app {

// Strips every trailing slash before appending the fixed path, so a base ending in "//" loses both
// and exactly one separator remains; an empty base yields the bare path.
std::string ManifestURL(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/app/velmdoc/update-manifest";
}

// The manifest address uses the configured API base URL when the configuration loads and names
// one; a failed load or an empty value both fall back to the default gateway base. The channel is
// fixed, and the version, OS and architecture come from the build and the host.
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
  // Aggregate initialisation fills AppInfo's members in declaration order, so reordering AppInfo's
  // fields would silently misplace these seven values.
  return AppInfo{std::string(cmdline::kAppName),    std::string(cmdline::kAppVersion),
                 std::string(cmdline::kBuildTime),  std::string(platform::HostOS()),
                 std::string(platform::HostArch()), "© 2026 Tollard. All rights reserved.",
                 "PDF 学术翻译与 Velmpilot"};
}

// Never fails to the caller: a failed check only sets the error text, and no offered update
// returns a result with just the current version filled in.
CheckResult App::CheckForUpdate() {
  CheckResult result;
  result.currentVersion = std::string(cmdline::kAppVersion);
  auto found = FindUpdate(AppContext());
  if (!found) {
    result.error = found.error().text();
    return result;
  }
  if (!found->has_value()) return result;
  const desktop::updater::Release& release = **found;
  result.updateAvailable = true;
  // The empty download URL and false for mandatory stay unless the release metadata holds those
  // keys with a string and a boolean value respectively; a wrong type is ignored rather than
  // reported.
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

// Copies the setup under mu_ so the network check runs without holding the lock. Returns an error
// when no updater is configured or the manifest check fails, and nullopt when the manifest offers
// nothing or offers the version the user chose to skip.
core::Result<std::optional<desktop::updater::Release>> App::FindUpdate(const core::Context& ctx) {
  std::optional<UpdaterSetup> updater;
  {
    std::lock_guard lock(mu_);
    updater = updater_;
  }
  if (!updater) return core::Fail(core::Error("updater: not configured"));
  auto found = TRY(desktop::updater::CheckManifest(ctx, *updater->client, updater->endpoint));
  if (!found) return std::nullopt;
  auto dir = config::AppDataDir();
  // When the app data folder cannot be found, the skip record is not consulted and the release is
  // offered anyway.
  if (dir && found->version == updater::SkippedVersion(*dir)) return std::nullopt;
  return found;
}

core::Status App::SkipUpdate(const std::string& version) {
  if (version.empty()) return core::Fail(core::Error("updater: no version to skip"));
  // A missing app data folder is returned as the error through TRY, so nothing is recorded.
  return updater::SkipVersion(TRY(config::AppDataDir()), version);
}

void App::SetUpdaterWindow(std::function<void()> show) {
  std::lock_guard lock(mu_);
  // RunInstall calls this callback, when one is set, before it starts work so the updater window
  // is visible during progress events.
  show_updater_ = std::move(show);
}

core::Status App::InstallUpdate() {
  // The child context lets CancelUpdate stop this install. While it sits in update_ctx_, a second
  // concurrent call fails at once instead of starting another install.
  const core::Context ctx = core::Context::WithCancel(AppContext());
  {
    std::lock_guard lock(mu_);
    if (update_ctx_)
      return core::Fail(core::Error("updater: an update is already being installed"));
    update_ctx_ = ctx;
  }
  core::Status done = RunInstall(ctx);
  // The user's cancel or the app's shutdown: the running version stays, nothing failed.
  const bool cancelled = !done && ctx.IsDone();
  {
    std::lock_guard lock(mu_);
    // The slot is cleared on every path, so a later InstallUpdate can run after a success, a
    // cancel or a failure.
    update_ctx_.reset();
  }
  ctx.Cancel();  // lets the parent forget this child
  if (done) return done;
  if (cancelled) {
    logging::Info("updater: install cancelled", {"detail", done.error()});
    Emit(kUpdateProgressEvent, {{"state", "cancelled"}});
    return core::Ok();
  }
  logging::Warn("updater: install failed", {"error", done.error()});
  // A failure is both sent to the updater page as a localized error state and returned to the
  // caller.
  Emit(kUpdateProgressEvent, UpdateErrorState(options_.locale, done.error()));
  return done;
}

void App::CancelUpdate() {
  std::lock_guard lock(mu_);
  // Does nothing when no install is running; the error given becomes the reason the install
  // reports.
  if (update_ctx_) update_ctx_->Cancel(core::Error("updater: cancelled by the user"));
}

// Reads the setup and window callback under mu_, shows the window, requires a side-by-side install
// root next to the running executable, then checks the manifest again so a skipped version is
// still honoured. With no update it emits "noUpdate" and succeeds.
core::Status App::RunInstall(const core::Context& ctx) {
  std::optional<UpdaterSetup> updater;
  std::function<void()> show_window;
  {
    std::lock_guard lock(mu_);
    updater = updater_;
    show_window = show_updater_;
  }
  if (!updater) return core::Fail(core::Error("updater: not configured"));
  if (show_window) show_window();
  const std::string exe = TRY(platform::ExecutablePath());
  auto root = updater::InstallRoot(exe);
  if (!root) return core::Fail(updater::kErrNotSideBySide);
  auto found = TRY(FindUpdate(ctx));
  if (!found) {
    Emit(kUpdateProgressEvent,
         {{"state", "noUpdate"}, {"version", std::string(cmdline::kAppVersion)}});
    return core::Ok();
  }
  updater::InstallOptions options;
  options.root = *root;
  options.public_key = options_.update_public_key;
  // The updater page's own record: {state, version, progress (0..1), bytesPerSecond}.
  const auto started = std::chrono::steady_clock::now();
  // The progress fraction is sent only when the total is known: 5 MB written of 20 MB gives 0.25.
  // The speed is the average since just before InstallRelease, not a momentary rate: 30 MB after
  // 10 s gives 3,000,000 bytes per second.
  options.progress = [this, version = found->version, started](const updater::UpdateProgress& p) {
    // "ready" goes out below, once a restart can find the new executable.
    if (p.stage == "ready") return;
    nlohmann::json detail = {{"state", p.stage}, {"version", version}};
    if (p.total > 0)
      detail["progress"] = static_cast<double>(p.written) / static_cast<double>(p.total);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    if (p.stage == "downloading" && elapsed.count() > 0) {
      detail["bytesPerSecond"] = static_cast<double>(p.written) / elapsed.count();
    }
    Emit(kUpdateProgressEvent, detail);
  };
  const std::string installed =
      TRY(updater::InstallRelease(ctx, *updater->client, *found, options));
  {
    std::lock_guard lock(mu_);
    // Stored before the "ready" event so a restart requested in answer to that event finds the new
    // executable.
    installed_update_ = installed;
  }
  Emit(kUpdateProgressEvent, {{"state", "ready"}, {"version", found->version}});
  return core::Ok();
}

// Returns Ok without doing anything when no update has been installed. A failed launch is only
// logged and the running app stays open. A successful launch sets force_quit_ before QuitApp so
// the quit path sees it.
core::Status App::RestartAfterUpdate() {
  std::string exe;
  {
    std::lock_guard lock(mu_);
    exe = installed_update_;
  }
  if (exe.empty()) return core::Ok();
  std::vector<std::string> argv{exe};
  // The new executable gets the same restart arguments from the options after its own path.
  argv.insert(argv.end(), options_.restart_args.begin(), options_.restart_args.end());
  if (auto started = platform::StartDetached(argv); !started) {
    logging::StdLogf("updater: restart failed: %v", started.error());
    return core::Ok();
  }
  force_quit_ = true;
  QuitApp();
  return core::Ok();
}

}  // namespace velmdoc::app
