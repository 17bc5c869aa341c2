// State shared by the GTK application, its windows, tray and dialogs.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/application.h"
#include "desktop/gtk/gtk_application.h"
#include "desktop/gtk/main_thread.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;

namespace velmdoc::desktop::gtk {

class WebWindow;
class BridgeLink;

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(ApplicationOptions options, GtkOptions gtk);
  ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  const ApplicationOptions& options() const { return options_; }
  const std::string& data_dir() const { return data_dir_; }
  MainThread& main() { return main_; }
  BridgeLink& bridge() { return *bridge_; }

  // Main thread only.
  WebKitWebContext* web_context();
  // One settings object shared by every view.
  WebKitSettings* web_settings();
  void AddWindow(std::shared_ptr<WebWindow> window);
  // Called from a window's "destroy"; ends the loop when no window is left.
  void WindowDestroyed(WebWindow* window);
  std::vector<std::shared_ptr<WebWindow>> windows() const { return windows_; }
  // The window a dialog should belong to: the active one, else any visible one.
  GtkWindow* DialogParent() const;
  void DestroyAllWindows();

  // Run loop state (main thread).
  void LoopStarted() { loop_running_ = true; }
  bool loop_running() const { return loop_running_; }
  // True once a quit was allowed or the last window went: the loop must not (re)start.
  bool ended() const { return ended_; }
  bool had_windows() const { return had_windows_; }
  void EndLoop();
  // Runs the should-quit hook on the main thread and ends the loop when allowed.
  void RequestQuit();

  // Application menu (main thread).
  void SetMenu(std::vector<MenuItem> menu);
  // A fresh menu bar for a window, or nullptr when there is no menu.
  GtkWidget* BuildMenuBar();
  void ShowAbout();

  // Page traffic.
  void HandlePageMessage(const std::shared_ptr<WebWindow>& from, const std::string& json_text);
  void AddPageEventHandler(const std::string& name,
                           std::function<void(const nlohmann::json&)> handler);
  // Delivers a native event to every page (any thread).
  void DeliverEvent(const std::string& name, const nlohmann::json& data);

 private:
  void EmitPageEvent(const std::string& name, const nlohmann::json& data);

  ApplicationOptions options_;
  std::string data_dir_;
  MainThread main_;
  std::unique_ptr<BridgeLink> bridge_;

  // Main thread only.
  WebKitWebContext* web_context_ = nullptr;
  WebKitSettings* web_settings_ = nullptr;
  std::vector<std::shared_ptr<WebWindow>> windows_;
  std::vector<MenuItem> menu_;
  bool loop_running_ = false;
  bool ended_ = false;
  bool had_windows_ = false;

  std::mutex handlers_mu_;
  std::map<std::string, std::vector<std::function<void(const nlohmann::json&)>>>
      page_handlers_;  // guarded by handlers_mu_
};

}  // namespace velmdoc::desktop::gtk
