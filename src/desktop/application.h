// The desktop framework as Velmdoc uses it: one application object with windows, tray, menu,
// dialogs, events to and from pages, main-thread dispatch and a run loop. Backends: gtk/
// (real windows) and serve/ (browser mode over loopback HTTP).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "desktop/dialogs.h"
#include "desktop/menu.h"
#include "desktop/window.h"

namespace velmdoc::bridge {
class Registry;
class Events;
}  // namespace velmdoc::bridge

namespace velmdoc::desktop {

// Finds an embedded front-end file by its path under the web root ("index.html", "splash.html").
using AssetLookup = std::function<std::optional<std::string_view>(std::string_view path)>;

struct ApplicationOptions {
  std::string name;         // "Velmdoc"
  std::string description;  // About text
  std::string single_instance_id;
  // A second launch calls this in the first instance (main thread); the second process exits 0.
  std::function<void()> on_second_instance;
  // Called for every explicit quit request (tray, menu, Quit()); false refuses the quit.
  // Closing the last window ends the application without consulting it.
  std::function<bool()> should_quit;
  AssetLookup assets;
  bridge::Registry* registry = nullptr;  // bound methods callable from pages
  bridge::Events* events = nullptr;      // native events delivered to every page
  // Start-up hook (before the event loop, with the application context) and shutdown hook
  // (after the loop ended, whatever ended it).
  std::function<void(const core::Context&)> on_startup;
  std::function<void()> on_shutdown;
};

class Application {
 public:
  virtual ~Application() = default;

  // Runs start-up hook, event loop, shutdown hook. Returns when the application has ended.
  // The application context is cancelled when the loop ends.
  virtual core::Status Run() = 0;
  // Asks to quit; the should-quit hook decides. Safe from any thread.
  virtual void Quit() = 0;
  // Runs `fn` on the main (UI) thread.
  virtual void Dispatch(std::function<void()> fn) = 0;

  virtual std::shared_ptr<Window> NewWindow(const WindowOptions& options) = 0;
  virtual std::shared_ptr<Tray> NewTray() = 0;
  virtual void SetMenu(std::vector<MenuItem> menu) = 0;
  virtual Dialogs& dialogs() = 0;
  // Opens a URL in the default browser.
  virtual void OpenURL(const std::string& url) = 0;

  // Events emitted by pages ("splash:retry"); handlers run on a worker thread.
  virtual void OnPageEvent(const std::string& name,
                           std::function<void(const nlohmann::json& data)> handler) = 0;
};

}  // namespace velmdoc::desktop
