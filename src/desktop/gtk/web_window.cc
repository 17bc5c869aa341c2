/*
 * Builds one top-level GTK window around a WebKit view that loads the app's page, and connects its
 * signals to the static handlers below, each given `this` as user data. Public methods may be
 * called from any thread: they post their GTK work to the core's main loop and capture a
 * shared_ptr so the object outlives the queued closure. Each closure checks the widget pointers
 * because the window may be destroyed before it runs. OnDestroy disconnects every handler, clears
 * the pointers and reports to the core. The closing hook and drop handler are set under mu_ and
 * copied out before they are called.
 */
#include "desktop/gtk/web_window.h"

#include <webkit2/webkit2.h>

#include "desktop/gtk/app_core.h"
#include "desktop/gtk/assets.h"
#include "logging/logging.h"

namespace velmdoc::desktop::gtk {
namespace {

constexpr char kMessageHandler[] = "velmdoc";

// Accepts a null-free URI equal to the origin, anything under the origin followed by "/", or
// about:blank. Requiring the slash rejects a URI whose text merely begins with the origin and
// continues with other characters.
bool IsAppURI(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return u.starts_with(std::string(kOrigin) + "/") || u == kOrigin || u == "about:blank";
}

}  // namespace

// g_filename_from_uri returns nullptr for non-file URIs and malformed ones; those are skipped, the
// rest keep their order, and the result may be empty.
std::vector<std::string> PathsFromURIs(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (path == nullptr) continue;
    paths.emplace_back(path);
    g_free(path);
  }
  return paths;
}

WebWindow::WebWindow(std::shared_ptr<AppCore> core, WindowOptions options)
    : core_(std::move(core)), options_(std::move(options)) {}

WebWindow::~WebWindow() = default;

void WebWindow::Create() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, options_.title.c_str());
  // Windows may share a title (splash and main): the role tells them apart.
  if (!options_.name.empty()) gtk_window_set_role(win, options_.name.c_str());
  gtk_window_set_default_size(win, options_.width, options_.height);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(win, options_.resizable);
  gtk_window_set_decorated(win, !options_.frameless);
  gtk_window_set_keep_above(win, options_.always_on_top);
  // Hints are set only when some minimum is given; a zero on one side then sets that side's
  // minimum to 0.
  if (options_.min_width > 0 || options_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options_.min_width;
    hints.min_height = options_.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);

  // The handler is registered before the view exists, so the page can post to this handler from
  // its first load.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
  g_signal_connect(content, "script-message-received::velmdoc", G_CALLBACK(OnScriptMessage), this);
  view_ =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core_->web_context(), "settings",
                              core_->web_settings(), "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view keeps it
  webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view_), options_.zoom > 0 ? options_.zoom : 1.0);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  // Press and release share one handler, which tells them apart by event type.
  g_signal_connect(view_, "button-press-event", G_CALLBACK(OnButtonEvent), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(OnButtonEvent), this);
  // Packed at the end so a menu bar added later with gtk_box_pack_start sits above the view.
  gtk_box_pack_end(GTK_BOX(box_), view_, TRUE, TRUE, 0);

  if (options_.enable_file_drop) {
    // Our own drop site replaces WebKit's, so a dropped file never reaches the page.
    static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    // This replaces WebKit's own drop site on the view; OnDragDataReceived also stops the signal
    // so WebKit's handler never runs.
    gtk_drag_dest_set(view_, GTK_DEST_DEFAULT_ALL, kTargets, 1, GDK_ACTION_COPY);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(OnDragDataReceived), this);
  }
  // SetMenuBar needs box_, which is why this comes after the box is built.
  if (!options_.frameless && options_.menu_bar) SetMenuBar(core_->BuildMenuBar());

  // These handlers hold a raw `this`; OnDestroy disconnects them before the object can go away.
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
  g_signal_connect(window_, "show", G_CALLBACK(OnVisibility), this);
  g_signal_connect(window_, "hide", G_CALLBACK(OnVisibility), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(OnWindowState), this);
  // Only the box is shown here, so the window itself stays hidden until the options decide below.
  gtk_widget_show_all(box_);

  // Loading starts whether or not the window is shown, so a hidden window still has its page
  // ready.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), PageURL(options_.url).c_str());
  if (!options_.hidden) gtk_widget_show(window_);
}

// After "destroy" has cleared window_, this does nothing.
void WebWindow::Destroy() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

// Before Create there is no box, so the passed widget is destroyed since this method owns it. An
// existing bar is destroyed before the new one replaces it.
void WebWindow::SetMenuBar(GtkWidget* menu_bar) {
  if (box_ == nullptr) {
    if (menu_bar != nullptr) gtk_widget_destroy(menu_bar);
    return;
  }
  if (menu_bar_ != nullptr) gtk_widget_destroy(menu_bar_);
  menu_bar_ = menu_bar;
  if (menu_bar_ == nullptr) return;
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
  gtk_widget_show_all(menu_bar_);
}

void WebWindow::Show() {
  // shared_from_this requires the object to be owned by a shared_ptr already.
  core_->main().Run([self = shared_from_this()] {
    if (self->window_) gtk_widget_show(self->window_);
  });
}

void WebWindow::Hide() {
  core_->main().Run([self = shared_from_this()] {
    if (self->window_) gtk_widget_hide(self->window_);
  });
}

// state_ is the last state reported by "window-state-event", and one call undoes one state,
// checked in this order. A window iconified while maximised is deiconified and stays maximised; a
// second call unmaximises it.
void WebWindow::Restore() {
  core_->main().Run([self = shared_from_this()] {
    if (!self->window_) return;
    GtkWindow* win = GTK_WINDOW(self->window_);
    if (self->state_ & GDK_WINDOW_STATE_ICONIFIED) {
      gtk_window_deiconify(win);
    } else if (self->state_ & GDK_WINDOW_STATE_FULLSCREEN) {
      gtk_window_unfullscreen(win);
    } else if (self->state_ & GDK_WINDOW_STATE_MAXIMIZED) {
      gtk_window_unmaximize(win);
    }
  });
}

void WebWindow::Focus() {
  core_->main().Run([self = shared_from_this()] {
    if (self->window_) gtk_window_present(GTK_WINDOW(self->window_));
  });
}

void WebWindow::Close() {
  // Not gtk_window_close(): it ignores windows that were never shown.
  core_->main().Run([self = shared_from_this()] {
    // A hook that returns true keeps the window.
    if (self->window_ && !self->AskClosingHook()) gtk_widget_destroy(self->window_);
  });
}

// The hook is copied under the lock and called without it, so a hook may call OnClosing itself
// without deadlocking on the non-recursive mutex. No hook means the close goes ahead.
bool WebWindow::AskClosingHook() {
  std::function<bool()> hook;
  {
    std::lock_guard lock(mu_);
    hook = closing_hook_;
  }
  return hook && hook();
}

void WebWindow::ToggleMaximise() {
  core_->main().Run([self = shared_from_this()] {
    if (!self->window_) return;
    // Decides from the last reported state, not from requests still in flight.
    if (self->state_ & GDK_WINDOW_STATE_MAXIMIZED) {
      gtk_window_unmaximize(GTK_WINDOW(self->window_));
    } else {
      gtk_window_maximize(GTK_WINDOW(self->window_));
    }
  });
}

void WebWindow::Minimise() {
  core_->main().Run([self = shared_from_this()] {
    if (self->window_) gtk_window_iconify(GTK_WINDOW(self->window_));
  });
}

// Only starts a move while the primary button is held in the page, using that press's root
// position and timestamp.
void WebWindow::StartMove() {
  core_->main().Run([self = shared_from_this()] {
    Press& p = self->press_;
    if (!self->window_ || !p.down) return;
    p.down = false;  // the move takes over the pointer until the button goes up
    gtk_window_begin_move_drag(GTK_WINDOW(self->window_), GDK_BUTTON_PRIMARY,
                               static_cast<gint>(p.x_root), static_cast<gint>(p.y_root), p.time);
  });
}

// Only watches: the page still gets every event.
gboolean WebWindow::OnButtonEvent(GtkWidget*, GdkEventButton* event, gpointer self) {
  // Other buttons leave the press record untouched.
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  Press& p = static_cast<WebWindow*>(self)->press_;
  // A release clears down, and so does a double-click event, whose type is not GDK_BUTTON_PRESS.
  p.down = event->type == GDK_BUTTON_PRESS;
  p.x_root = event->x_root;
  p.y_root = event->y_root;
  p.time = event->time;
  return FALSE;
}

void WebWindow::RunScript(const std::string& script) {
  // The script is copied into the closure, so the caller's string may go at once. No callback is
  // given, so the result and any error are dropped.
  core_->main().Run([self = shared_from_this(), script] {
    if (!self->view_) return;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(self->view_), script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

// Replaces any earlier hook; an empty function removes it.
void WebWindow::OnClosing(std::function<bool()> hook) {
  std::lock_guard lock(mu_);
  closing_hook_ = std::move(hook);
}

void WebWindow::OnFilesDropped(std::function<void(const std::vector<std::string>&)> handler) {
  std::lock_guard lock(mu_);
  drop_handler_ = std::move(handler);
}

gboolean WebWindow::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  // FALSE lets GTK destroy the window.
  return static_cast<WebWindow*>(data)->AskClosingHook() ? TRUE : FALSE;
}

// `keep` holds the object alive through WindowDestroyed, which may drop the core's reference.
// Disconnecting by data removes every handler given `this`, so no later signal reaches a freed
// object.
void WebWindow::OnDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  std::shared_ptr<WebWindow> keep = self->shared_from_this();
  if (self->view_ != nullptr) {
    WebKitUserContentManager* content =
        webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(self->view_));
    g_signal_handlers_disconnect_by_data(content, self);
    g_signal_handlers_disconnect_by_data(self->view_, self);
  }
  g_signal_handlers_disconnect_by_data(self->window_, self);
  // Cleared here because a "hide" may not arrive before destruction.
  self->visible_ = false;
  // Queued closures and Destroy see these nulls and do nothing.
  self->window_ = self->box_ = self->view_ = self->menu_bar_ = nullptr;
  self->core_->WindowDestroyed(self);
}

void WebWindow::OnVisibility(GtkWidget* widget, gpointer data) {
  // visible_ is atomic so IsVisible can be read from any thread.
  static_cast<WebWindow*>(data)->visible_ = gtk_widget_get_visible(widget);
}

gboolean WebWindow::OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  // FALSE lets GTK's default handling continue.
  static_cast<WebWindow*>(data)->state_ = event->new_window_state;
  return FALSE;
}

void WebWindow::OnScriptMessage(void*, void* js_result, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // Messages count only while the view shows an app URI; a page elsewhere is ignored.
  if (!self->view_ || !IsAppURI(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(self->view_)))) return;
  JSCValue* value =
      webkit_javascript_result_get_js_value(static_cast<WebKitJavascriptResult*>(js_result));
  if (!jsc_value_is_object(value)) return;
  // Only JavaScript objects get this far; they reach the core as compact JSON with indent 0.
  gchar* json = jsc_value_to_json(value, 0);
  if (json == nullptr) return;
  std::string text(json);
  g_free(json);
  self->core_->HandlePageMessage(self->shared_from_this(), text);
}

// Returning TRUE ends the decision here; FALSE leaves it to WebKit's default. New-window requests
// are always refused, and kinds other than navigation, such as responses, pass through.
gboolean WebWindow::OnDecidePolicy(void*, void* decision, int type, gpointer) {
  // Pages stay inside the app: a link or a dropped file must not replace the front end.
  auto kind = static_cast<WebKitPolicyDecisionType>(type);
  if (kind == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }
  if (kind != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A null URI fails IsAppURI, so it is blocked and logged as "(null)".
  if (IsAppURI(uri)) return FALSE;
  logging::Warn("desktop: blocked navigation", {"uri", uri ? uri : "(null)"});
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return TRUE;
}

void WebWindow::OnDragDataReceived(GtkWidget* widget, GdkDragContext*, gint, gint,
                                   GtkSelectionData* data, guint, guint, gpointer self_data) {
  auto* self = static_cast<WebWindow*>(self_data);
  // Stops WebKit's own handler from seeing the drop.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(data)) {
    for (gchar** u = list; *u != nullptr; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  std::function<void(const std::vector<std::string>&)> handler;
  {
    std::lock_guard lock(self->mu_);
    handler = self->drop_handler_;
  }
  // The handler runs on the main thread with only file paths, and is called even when none remain.
  if (handler) handler(PathsFromURIs(uris));
}

}  // namespace velmdoc::desktop::gtk
