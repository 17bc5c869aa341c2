// A webview window of the desktop framework, as the shell and App use it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velmdoc::desktop {

struct WindowOptions {
  std::string name;  // "main", "splash": identifies the window to the backend
  std::string title;
  int width = 920;
  int height = 620;
  int min_width = 0;
  int min_height = 0;
  std::string url;  // path served from the embedded front end, e.g. "/" or "/splash.html"
  bool frameless = false;
  bool menu_bar = true;  // framed windows show the application menu unless this is false
  bool hidden = false;   // created hidden
  bool always_on_top = false;
  bool resizable = true;
  bool enable_file_drop = false;
  bool allow_page_events = false;  // the page may emit simple events (splash:retry, ...)
  double zoom = 1.0;
};

// Every method may be called from any thread; backends hop to their main thread themselves.
class Window {
 public:
  virtual ~Window() = default;

  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Restore() = 0;
  virtual void Focus() = 0;
  virtual void Close() = 0;
  virtual bool IsVisible() const = 0;
  // Toggles maximisation (title-bar double-click).
  virtual void ToggleMaximise() = 0;
  virtual void Minimise() = 0;
  // Lets the pointer move the window while the button that went down in the page stays down
  // (dragging a frameless window by its title bar); nothing when no button is down.
  virtual void StartMove() = 0;
  // Runs JavaScript in the window's page (no result).
  virtual void RunScript(const std::string& script) = 0;

  // Called on the main thread when the user or the system asks to close the window.
  // Returning true cancels the close.
  virtual void OnClosing(std::function<bool()> hook) = 0;
  // Paths dropped on the window (only when enable_file_drop).
  virtual void OnFilesDropped(std::function<void(const std::vector<std::string>&)> handler) = 0;
};

}  // namespace velmdoc::desktop
