/*
 * Serve-mode application. Run creates a random token, starts the HTTP bridge on loopback, and
 * routes SIGINT/SIGTERM to a loop stop. It then calls the startup hook, publishes the URL and
 * blocks in MainLoop::Run. Afterwards it shuts down in a fixed order: cancel the context, remove
 * the connection file, stop HTTP, call the shutdown hook, then drain the loop. Dispatch and Quit
 * reach the loop from any thread. Page events from the bridge fan out to handlers registered by
 * name, with the map shared under a mutex.
 */
#include "desktop/serve/serve_application.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "core/crypto.h"
#include "core/gofmt.h"
#include "desktop/serve/bridge_http.h"
#include "desktop/serve/connection_file.h"
#include "desktop/serve/main_loop.h"
#include "desktop/serve/serve_windows.h"
#include "desktop/serve/signal_watcher.h"
#include "logging/std_log.h"
#include "platform/shell.h"

namespace velmdoc::desktop {

namespace {

using serve::MainLoop;

void LogLine(const std::string& line) { logging::StdLog(line); }

class ServeApplication : public Application {
 public:
  ServeApplication(ApplicationOptions options, ServeOptions serve_options)
      : options_(std::move(options)),
        serve_options_(std::move(serve_options)),
        loop_(std::make_shared<MainLoop>()) {}

  core::Status Run() override;
  void Quit() override;
  // Once Finish has run, Post returns false and the task is silently dropped.
  void Dispatch(std::function<void()> fn) override { loop_->Post(std::move(fn)); }

  std::shared_ptr<Window> NewWindow(const WindowOptions& options) override {
    // The window keeps only a weak reference to the loop and counts itself as open on it, so
    // closing the last window stops Run.
    return std::make_shared<serve::ServeWindow>(options, loop_);
  }
  std::shared_ptr<Tray> NewTray() override { return std::make_shared<serve::ServeTray>(); }
  void SetMenu(std::vector<MenuItem> menu) override {}
  Dialogs& dialogs() override { return dialogs_; }
  void OpenURL(const std::string& url) override;
  void OnPageEvent(const std::string& name,
                   std::function<void(const nlohmann::json& data)> handler) override;

 private:
  void DeliverPageEvent(const std::string& name, const nlohmann::json& data);
  void Publish(int port, const std::string& token);

  const ApplicationOptions options_;
  const ServeOptions serve_options_;
  const std::shared_ptr<MainLoop> loop_;
  serve::ServeDialogs dialogs_;
  // Makes Run callable once per object.
  std::atomic<bool> ran_{false};

  std::mutex handlers_mu_;
  std::map<std::string, std::vector<std::function<void(const nlohmann::json&)>>>
      page_handlers_;  // guarded by handlers_mu_
};

core::Status ServeApplication::Run() {
  // exchange returns the previous value, so even two concurrent calls let only one of them
  // proceed.
  if (ran_.exchange(true)) return core::Fail(core::Error("serve: application already ran"));
  auto random = core::RandomBytes(32);
  if (!random) return core::Fail(core::Error::Wrap("serve: token", random.error()));
  // The token guards the bridge and is also placed in the printed URL and the connection file.
  std::string token = core::Base64URLEncode(*random);

  serve::BridgeHttpOptions http_options;
  http_options.port = serve_options_.port;
  http_options.token = token;
  http_options.assets = options_.assets;
  http_options.registry = options_.registry;
  http_options.events = options_.events;
  // Captures this, which is valid because the bridge lives on Run's stack and is stopped before
  // Run returns.
  http_options.on_page_event = [this](const std::string& name, const nlohmann::json& data) {
    DeliverPageEvent(name, data);
  };
  serve::BridgeHttp http(std::move(http_options));
  TRY_WRAP(http.Start(), "serve");

  // SIGINT/SIGTERM end the loop without asking should_quit; shutdown runs as for a quit.
  auto watcher = serve::SignalWatcher::Start([loop = loop_](int) { loop->RequestStop(); });
  if (!watcher) return core::Fail(watcher.error());

  // Cancelled as soon as the loop ends, so work started by the startup hook sees the shutdown
  // before the server goes away.
  core::Context ctx = core::Context::WithCancel(core::Context::Background());
  if (options_.on_startup) options_.on_startup(ctx);
  // Published only after the startup hook has returned and the server is listening.
  Publish(http.port(), token);

  loop_->Run();

  ctx.Cancel();
  // The file is removed before the server stops, so a reader no longer finds a port that is about
  // to close; failure is only logged.
  if (auto removed = serve::RemoveConnectionFile(serve_options_.data_dir); !removed) {
    LogLine(removed.error().text());
  }
  http.Stop();
  if (options_.on_shutdown) options_.on_shutdown();
  // Runs tasks posted during shutdown, for example by on_shutdown; after this, Dispatch drops
  // tasks.
  loop_->Finish();
  return core::Ok();
}

void ServeApplication::Publish(int port, const std::string& token) {
  std::string url = core::Sprintf("http://127.0.0.1:%d/?token=%s", port, token);
  if (auto written = serve::WriteConnectionFile(serve_options_.data_dir, port, token, url);
      !written) {
    // A failed write is only logged; the URL is still printed, so stdout remains a way to connect.
    LogLine(written.error().text());
  }
  std::printf("velmdoc: open %s\n", url.c_str());
  // Flushed because stdout may be a pipe read by another process that waits for this line.
  std::fflush(stdout);
}

void ServeApplication::Quit() {
  // The should_quit hook can veto a quit; the signal path calls RequestStop directly and bypasses
  // it.
  if (options_.should_quit && !options_.should_quit()) return;
  loop_->RequestStop();
}

void ServeApplication::OpenURL(const std::string& url) {
  // Serve mode often runs without a desktop session; then there is no browser to start here.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as absent.
  if ((!x11 || !*x11) && (!wayland || !*wayland)) {
    LogLine("serve: no display, url not opened");
    return;
  }
  // A leading "-" would reach xdg-open as an option.
  if (url.empty() || url.front() == '-') {
    LogLine("serve: open url: refused");
    return;
  }
  if (auto opened = platform::OpenWithDefault(url); !opened) {
    LogLine("serve: open url: " + opened.error().text());
  }
}

void ServeApplication::OnPageEvent(const std::string& name,
                                   std::function<void(const nlohmann::json& data)> handler) {
  std::lock_guard lock(handlers_mu_);
  // Handlers are appended, so registering the same name twice runs both, in order of registration.
  page_handlers_[name].push_back(std::move(handler));
}

void ServeApplication::DeliverPageEvent(const std::string& name, const nlohmann::json& data) {
  std::vector<std::function<void(const nlohmann::json&)>> handlers;
  {
    std::lock_guard lock(handlers_mu_);
    auto it = page_handlers_.find(name);
    if (it == page_handlers_.end()) return;
    // Copied so the handlers run without the lock held; a handler may then call OnPageEvent
    // without deadlocking.
    handlers = it->second;
  }
  for (const auto& h : handlers) h(data);
}

}  // namespace

std::unique_ptr<Application> NewServeApplication(ApplicationOptions options,
                                                 ServeOptions serve_options) {
  return std::make_unique<ServeApplication>(std::move(options), std::move(serve_options));
}

}  // namespace velmdoc::desktop
