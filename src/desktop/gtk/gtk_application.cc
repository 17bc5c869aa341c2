/*
 * Builds the GTK Application: checks for a display, settles single-instance ownership and wires
 * the shared AppCore to native events. GtkApp forwards most calls to the core, creating windows,
 * trays and menus on the main thread. Run calls the start-up hook, enters gtk_main unless start-up
 * already ended things, then tears down in a fixed order. A second instance gets a GtkApp whose
 * Run returns at once and whose windows and tray do nothing.
 */
#include "desktop/gtk/gtk_application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <clocale>

#include "core/context.h"
#include "desktop/gtk/app_core.h"
#include "desktop/gtk/bridge_link.h"
#include "desktop/gtk/gtk_dialogs.h"
#include "desktop/gtk/tray.h"
#include "desktop/gtk/web_window.h"
#include "desktop/single_instance.h"
#include "logging/logging.h"
#include "logging/std_log.h"
#include "platform/shell.h"

namespace velmdoc::desktop {
namespace {

using gtk::AppCore;

// SIGINT and SIGTERM end the loop without asking should_quit, so shutdown still stops the
// engines and other child processes instead of leaving them behind.
gboolean OnTerminationSignal(gpointer data) {
  static_cast<AppCore*>(data)->EndLoop();
  // The source stays installed, so repeated signals reach EndLoop again; it only marks ended_ once
  // the loop has stopped.
  return G_SOURCE_CONTINUE;
}

// What a second instance hands out: it exits right after activating the first one.
class InertWindow : public Window {
 public:
  void Show() override {}
  void Hide() override {}
  void Restore() override {}
  void Focus() override {}
  void Close() override {}
  bool IsVisible() const override { return false; }
  void ToggleMaximise() override {}
  void Minimise() override {}
  void StartMove() override {}
  void RunScript(const std::string&) override {}
  void OnClosing(std::function<bool()>) override {}
  void OnFilesDropped(std::function<void(const std::vector<std::string>&)>) override {}
};

class InertTray : public Tray {
 public:
  void SetIcon(const std::string&) override {}
  void SetTooltip(const std::string&) override {}
  void SetMenu(std::vector<MenuItem>) override {}
  void OnClick(std::function<void()>) override {}
};

bool IsBrowserURL(const std::string& url) {
  std::string lower(url.substr(0, 8));
  for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  return lower.starts_with("http://") || lower.starts_with("https://") ||
         lower.starts_with("mailto:");
}

class GtkApp : public Application {
 public:
  GtkApp(std::shared_ptr<AppCore> core, bool secondary)
      : core_(std::move(core)), secondary_(secondary), dialogs_(core_) {}

  ~GtkApp() override {
    instance_.reset();  // joins the listener before the core goes
    core_->bridge().Close();
    core_->DestroyAllWindows();
  }

  void set_instance(std::unique_ptr<SingleInstance> instance) { instance_ = std::move(instance); }

  core::Status Run() override {
    if (secondary_) return core::Ok();
    // A second Run is refused because the first one closed the main-thread queue and the bridge.
    if (ran_) return core::Fail(core::Error("desktop: application already ran"));
    ran_ = true;
    core::Context ctx = core::Context::WithCancel(core::Context::Background());
    const ApplicationOptions& opts = core_->options();
    if (opts.on_startup) opts.on_startup(ctx);
    // A quit during start-up, or every window already gone, ends the run without a loop.
    bool windows_gone = core_->had_windows() && core_->windows().empty();
    if (!core_->ended() && !windows_gone) {
      guint sigterm = g_unix_signal_add(SIGTERM, OnTerminationSignal, core_.get());
      guint sigint = g_unix_signal_add(SIGINT, OnTerminationSignal, core_.get());
      core_->LoopStarted();
      gtk_main();
      g_source_remove(sigterm);
      g_source_remove(sigint);
    }
    // Teardown runs whether or not the loop ran: the context and any open dialogs are cancelled,
    // then the main-thread queue closes, the instance lock is released, and only then the shutdown
    // hook runs.
    ctx.Cancel();
    dialogs_.CancelAll();
    core_->main().Close();
    instance_.reset();
    if (opts.on_shutdown) opts.on_shutdown();
    core_->bridge().Close();
    core_->DestroyAllWindows();
    // Free the work still queued for the loop (it is skipped now that the main thread is closed).
    for (int i = 0; i < 10000 && g_main_context_pending(nullptr); ++i) {
      // The cap bounds the drain if sources keep becoming ready; FALSE keeps each iteration from
      // blocking.
      g_main_context_iteration(nullptr, FALSE);
    }
    return core::Ok();
  }

  void Quit() override { core_->RequestQuit(); }

  void Dispatch(std::function<void()> fn) override { core_->main().Post(std::move(fn)); }

  std::shared_ptr<Window> NewWindow(const WindowOptions& options) override {
    if (secondary_) return std::make_shared<InertWindow>();
    auto window = std::make_shared<gtk::WebWindow>(core_, options);
    // The window object is returned at once; it is registered and created on the main thread, so
    // had_windows_ and windows_ change only there.
    core_->main().Run([core = core_, window] {
      core->AddWindow(window);
      window->Create();
    });
    return window;
  }

  std::shared_ptr<Tray> NewTray() override {
    if (secondary_) return std::make_shared<InertTray>();
    auto tray = std::make_shared<gtk::GtkTray>(core_);
    core_->main().Run([tray] { tray->Create(); });
    return tray;
  }

  void SetMenu(std::vector<MenuItem> menu) override {
    core_->main().Run(
        [core = core_, menu = std::move(menu)]() mutable { core->SetMenu(std::move(menu)); });
  }

  Dialogs& dialogs() override { return dialogs_; }

  void OpenURL(const std::string& url) override {
    if (url.empty()) return;
    // Only web and mail links: a page must not be able to open local files or programs.
    if (!IsBrowserURL(url)) {
      logging::Warn("desktop: open url: refused a non-web url");
      return;
    }
    // The launcher runs on a bridge worker and a failure is only logged; when the worker queue is
    // full or closed the request is dropped with an error log.
    core_->bridge().RunOnWorker([url] {
      if (auto st = platform::OpenWithDefault(url); !st) {
        logging::Error("desktop: open url failed", {"error", st.error()});
      }
    });
  }

  void OnPageEvent(const std::string& name,
                   std::function<void(const nlohmann::json& data)> handler) override {
    core_->AddPageEventHandler(name, std::move(handler));
  }

 private:
  std::shared_ptr<AppCore> core_;
  const bool secondary_;
  gtk::GtkDialogs dialogs_;
  std::unique_ptr<SingleInstance> instance_;
  bool ran_ = false;
};

}  // namespace

bool GtkDisplayAvailable() {
  // The check runs once per process; later calls return the cached result, including a failure.
  static bool available = [] {
    // Number formatting elsewhere in the process must stay in the C locale; GTK only needs
    // the character set and message language.
    gtk_disable_setlocale();
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");
    // gtk_init_check returns false instead of aborting when no display can be opened.
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  return available;
}

std::unique_ptr<Application> NewGtkApplication(ApplicationOptions options, GtkOptions gtk) {
  if (!GtkDisplayAvailable()) return nullptr;
  // The id and second-instance hook are copied before options is moved into the core.
  std::string id = options.single_instance_id;
  std::function<void()> on_second = options.on_second_instance;
  auto core = std::make_shared<AppCore>(std::move(options), std::move(gtk));

  std::unique_ptr<SingleInstance> instance;
  // Single-instance handling needs both an id and a data directory; without either, every launch
  // runs as primary.
  if (!id.empty() && !core->data_dir().empty()) {
    gtk::MainThread main = core->main();
    auto acquired = SingleInstance::Acquire(core->data_dir(), id, [main, on_second]() mutable {
      // The listener only posts the hook to the main thread, where ApplicationOptions says it
      // runs.
      if (on_second) main.Post(on_second);
    });
    if (!acquired) {
      // Failing to acquire is logged and the app carries on as if it were the first instance.
      logging::StdLogf("desktop: single instance unavailable: %v", acquired.error());
    } else if (!(*acquired)->primary()) {
      // A secondary app keeps its core but never subscribes to native events and holds no instance
      // handle.
      return std::make_unique<GtkApp>(core, /*secondary=*/true);
    } else {
      instance = std::move(*acquired);
    }
  }

  // The sink holds the core weakly because the bridge it is stored in is owned by the core.
  std::weak_ptr<AppCore> weak = core;
  core->bridge().Subscribe(core->main(),
                           [weak](const std::string& name, const nlohmann::json& data) {
                             if (auto c = weak.lock()) c->DeliverEvent(name, data);
                           });
  auto app = std::make_unique<GtkApp>(core, /*secondary=*/false);
  app->set_instance(std::move(instance));
  return app;
}

}  // namespace velmdoc::desktop
