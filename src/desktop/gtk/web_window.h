// A GtkWindow holding one WebKitWebView whose page comes from the app's URI scheme.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/window.h"

namespace velmdoc::desktop::gtk {

class AppCore;

// Public methods may be called from any thread; GTK work happens on the main thread. The widgets
// live from Create() to the window's "destroy"; the app core keeps this object alive until then.
class WebWindow : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(std::shared_ptr<AppCore> core, WindowOptions options);
  ~WebWindow() override;

  void Show() override;
  void Hide() override;
  void Restore() override;
  void Focus() override;
  // Asks to close, like the window manager's close button: the closing hook applies.
  void Close() override;
  bool IsVisible() const override { return visible_.load(); }
  void ToggleMaximise() override;
  void Minimise() override;
  void StartMove() override;
  void RunScript(const std::string& script) override;
  void OnClosing(std::function<bool()> hook) override;
  void OnFilesDropped(std::function<void(const std::vector<std::string>&)> handler) override;

  // Main thread only.
  void Create();
  void Destroy();
  void SetMenuBar(GtkWidget* menu_bar);  // takes ownership; nullptr removes it
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  GtkWidget* web_view() const { return view_; }
  const WindowOptions& options() const { return options_; }

 private:
  // True when the closing hook cancels the close.
  bool AskClosingHook();
  static gboolean OnDeleteEvent(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void OnDestroy(GtkWidget* widget, gpointer self);
  static void OnVisibility(GtkWidget* widget, gpointer self);
  static gboolean OnWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static gboolean OnButtonEvent(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static void OnScriptMessage(void* manager, void* js_result, gpointer self);
  static gboolean OnDecidePolicy(void* view, void* decision, int type, gpointer self);
  static void OnDragDataReceived(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 GtkSelectionData* data, guint info, guint time, gpointer self);

  std::shared_ptr<AppCore> core_;
  const WindowOptions options_;
  std::atomic<bool> visible_{false};

  // Main thread only.
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* view_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GdkWindowState state_ = GdkWindowState(0);
  // The last primary-button press in the page while the button is still down (for StartMove).
  struct Press {
    gdouble x_root = 0;
    gdouble y_root = 0;
    guint32 time = 0;
    bool down = false;
  } press_;

  std::mutex mu_;
  std::function<bool()> closing_hook_;                                 // guarded by mu_
  std::function<void(const std::vector<std::string>&)> drop_handler_;  // guarded by mu_
};

// Paths of the file:// entries of a text/uri-list drop.
std::vector<std::string> PathsFromURIs(const std::vector<std::string>& uris);

}  // namespace velmdoc::desktop::gtk
