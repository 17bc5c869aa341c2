/*
 * Drives the updater window: it creates the window lazily, turns the page's ready and action
 * events into updater steps on the App, and publishes each resulting state to the emit sink. Every
 * published state also passes through Observe, so last_ holds the latest progress object, and a
 * page that reports ready later gets that state replayed (or starts a check when there is none).
 * Attach must run before Show, because Show does nothing while framework_ is null and the page
 * handlers call through app_. The window and the cached state share mu_, and actions that check,
 * install or restart are spawned on the task group.
 */
#include "app/shell/updater_window.h"

#include "app/app.h"
#include "app/shell/updater_page.h"
#include "app/update_errors.h"
#include "app/updater_setup.h"
#include "cmdline/version.h"
#include "i18n/i18n.h"
#include "logging/logging.h"
#include "logging/std_log.h"

namespace velmdoc::app {
namespace {

using nlohmann::json;

// The url is the page path made absolute by a leading slash, giving "/updater.html".
desktop::WindowOptions WindowOptions(const std::string& title) {
  desktop::WindowOptions o;
  o.name = "updater";
  o.title = title;
  o.width = 560;
  o.height = 460;
  o.url = std::string("/") + kUpdaterPagePath;
  o.resizable = false;
  o.menu_bar = false;
  o.allow_page_events = true;
  return o;
}

// No release means the build is current and is reported with the running version; a release gives
// "available" with its version and notes, which Skip later reads back from last_.
json StateOf(const std::optional<desktop::updater::Release>& release) {
  if (!release) return {{"state", "noUpdate"}, {"version", std::string(cmdline::kAppVersion)}};
  return {{"state", "available"}, {"version", release->version}, {"notes", release->notes}};
}

}  // namespace

UpdaterWindow::UpdaterWindow(std::string locale, Sink emit, core::TaskGroup& tasks)
    : locale_(std::move(locale)), emit_(std::move(emit)), tasks_(tasks) {}

void UpdaterWindow::Attach(desktop::Application& framework, App& app) {
  framework_ = &framework;
  app_ = &app;
  // The handlers capture this, so the UpdaterWindow must outlive the framework's event dispatch.
  framework.OnPageEvent(kUpdaterReadyEvent, [this](const json&) { OnReady(); });
  framework.OnPageEvent(kUpdaterActionEvent, [this](const json& data) { OnAction(data); });
}

void UpdaterWindow::Show() {
  std::shared_ptr<desktop::Window> window;
  {
    std::lock_guard lock(mu_);
    // A window is made only after Attach has set framework_; while one exists, later calls reuse
    // it.
    if (!window_ && framework_ != nullptr) {
      window_ = framework_->NewWindow(WindowOptions(i18n::T(locale_, "updater.title")));
      std::weak_ptr<desktop::Window> weak = window_;
      // A window the user closed is made afresh next time.
      window_->OnClosing([this, weak] {
        std::lock_guard lock(mu_);
        if (window_ == weak.lock()) window_.reset();
        return false;
      });
    }
    window = window_;
  }
  // Show and Focus run outside the lock.
  if (!window) return;
  window->Show();
  window->Focus();
}

void UpdaterWindow::OpenAndCheck() {
  Show();
  // The check runs as a task, so the caller does not wait on the network.
  tasks_.Spawn([this] { Check(); });
}

void UpdaterWindow::Observe(const std::string& name, const json& data) {
  // Only progress objects are cached; any other event, or non-object data, is ignored.
  if (name != kUpdateProgressEvent || !data.is_object()) return;
  std::lock_guard lock(mu_);
  last_ = data;
}

void UpdaterWindow::Check() {
  // "checking" goes out first so the page shows activity while FindUpdate runs.
  Publish({{"state", "checking"}});
  auto found = app_->FindUpdate(app_->CallContext());
  if (!found) {
    logging::Warn("updater: check failed", {"error", found.error()});
    // The page gets the localized sentence; the raw error goes only to the log.
    Publish(UpdateErrorState(locale_, found.error()));
    return;
  }
  Publish(StateOf(*found));
}

void UpdaterWindow::Publish(const json& state) {
  // Going through Observe keeps the cache equal to what pages were last sent.
  Observe(kUpdateProgressEvent, state);
  emit_(kUpdateProgressEvent, state);
}

void UpdaterWindow::OnReady() {
  json last;
  {
    std::lock_guard lock(mu_);
    last = last_;
  }
  // A page that opens on its own (a browser) starts with a check.
  if (last.is_null()) {
    Check();
    return;
  }
  // Replays the cached state, for example download progress, to a page that loaded after the state
  // was sent.
  Publish(last);
}

// Long steps run as tasks of their own, not on the framework's event workers.
void UpdaterWindow::OnAction(const json& data) {
  // Unknown actions match no branch and are ignored.
  const std::string action = data.is_object() ? data.value("action", "") : "";
  if (action == "install") {
    tasks_.Spawn([this] { Install(); });
  } else if (action == "restart") {
    tasks_.Spawn([this] {
      core::IgnoreError(app_->RestartAfterUpdate(), "the app logs a restart that fails");
    });
  } else if (action == "retry") {
    tasks_.Spawn([this] { Check(); });
  } else if (action == "skip") {
    Skip();
    Close();
  } else if (action == "cancel") {
    // Stops a download; in the other states it only dismisses the window.
    app_->CancelUpdate();
    Close();
  } else if (action == "later") {
    Close();
  }
}

// Skips the version the page offers.
void UpdaterWindow::Skip() {
  std::string version;
  {
    std::lock_guard lock(mu_);
    // Only a version offered as "available" is taken; in any other state version stays empty.
    if (last_.is_object() && last_.value("state", "") == "available") {
      version = last_.value("version", "");
    }
  }
  if (auto skipped = app_->SkipUpdate(version); !skipped) {
    logging::Warn("updater: skip failed", {"error", skipped.error()});
  }
}

// InstallUpdate tells the page every outcome itself; the error also goes to standard error.
void UpdaterWindow::Install() {
  if (auto done = app_->InstallUpdate(); !done) logging::StdLogf("update error: %v", done.error());
}

void UpdaterWindow::Close() {
  std::shared_ptr<desktop::Window> window;
  {
    std::lock_guard lock(mu_);
    // Moving window_ out under the lock leaves it empty, so the closing handler finds nothing to
    // reset and a second Close does nothing.
    window = std::move(window_);
  }
  if (window) window->Close();
}

}  // namespace velmdoc::app
