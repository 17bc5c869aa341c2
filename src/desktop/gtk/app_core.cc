/*
 * Keeps the state the GTK backend's windows, menu, dialogs and run loop share. Pages are served
 * from the embedded assets under a custom URI scheme registered on one lazily built web context.
 * The loop ends when the last window is destroyed or an allowed quit arrives. Page calls and
 * page-event handlers run on bridge workers, while native events become scripts run in every
 * window on the main thread.
 */
#include "desktop/gtk/app_core.h"

#include <webkit2/webkit2.h>

#include <algorithm>

#include "core/files.h"
#include "desktop/gtk/assets.h"
#include "desktop/gtk/bridge_link.h"
#include "desktop/gtk/menu_builder.h"
#include "desktop/gtk/page_protocol.h"
#include "desktop/gtk/web_settings.h"
#include "desktop/gtk/web_window.h"
#include "logging/logging.h"

namespace velmdoc::desktop::gtk {
namespace {

using nlohmann::json;

// The body is copied into a GBytes; this function's own references are dropped once the request is
// finished.
void FinishRequest(WebKitURISchemeRequest* request, const AssetResponse& resp) {
  GBytes* bytes = g_bytes_new(resp.body.data(), resp.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(resp.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(resp.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, resp.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void ServeScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  std::string_view uri(webkit_uri_scheme_request_get_uri(request));
  std::string prefix = std::string(kOrigin) + "/";
  if (!uri.starts_with(prefix) && uri != kOrigin) {
    FinishRequest(request, AssetResponse{404, "text/plain; charset=utf-8", "not found"});
    return;
  }
  std::string_view path = uri.size() > kOrigin.size() ? uri.substr(kOrigin.size()) : "/";
  FinishRequest(request, ServeAsset(core->options().assets, path));
}

}  // namespace

// options_ is declared before bridge_, so it is already filled when the bridge reads its registry
// and events pointers.
AppCore::AppCore(ApplicationOptions options, GtkOptions gtk)
    : options_(std::move(options)),
      data_dir_(std::move(gtk.data_dir)),
      bridge_(std::make_unique<BridgeLink>(options_.registry, options_.events)) {}

AppCore::~AppCore() {
  DestroyAllWindows();
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (web_settings_ != nullptr) g_object_unref(web_settings_);
}

WebKitSettings* AppCore::web_settings() {
  if (web_settings_ == nullptr) web_settings_ = NewLeanSettings();
  return web_settings_;
}

WebKitWebContext* AppCore::web_context() {
  if (web_context_ != nullptr) return web_context_;
  WebKitWebsiteDataManager* data = nullptr;
  // With no data directory, or when webview/ under it cannot be made with mode 0700, pages get an
  // ephemeral data manager and keep nothing between runs.
  std::string web_dir = data_dir_.empty() ? "" : core::JoinPath(data_dir_, "webview");
  if (!web_dir.empty()) {
    if (auto made = core::MakeDirs(web_dir, 0700); !made) {
      logging::Warn("desktop: webview storage unavailable, pages keep nothing",
                    {"error", made.error()});
      web_dir.clear();
    }
  }
  if (!web_dir.empty()) {
    std::string storage = core::JoinPath(web_dir, "data");
    std::string cache = core::JoinPath(web_dir, "cache");
    data = webkit_website_data_manager_new("base-data-directory", storage.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  web_context_ = NewLeanWebContext(data);
  g_object_unref(data);
  std::string scheme(kScheme);
  // The core is passed as scheme user data with no destroy notify, so ServeScheme relies on the
  // core outliving the context, which the destructor unrefs.
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), ServeScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return web_context_;
}

void AppCore::AddWindow(std::shared_ptr<WebWindow> window) {
  // had_windows_ lets Run tell "no window yet" from "every window already closed" before the loop
  // starts.
  had_windows_ = true;
  windows_.push_back(std::move(window));
}

void AppCore::WindowDestroyed(WebWindow* window) {
  std::erase_if(windows_, [window](const auto& w) { return w.get() == window; });
  // Closing the last window ends the loop directly, without the should-quit hook.
  if (windows_.empty()) EndLoop();
}

GtkWindow* AppCore::DialogParent() const {
  GtkWindow* visible = nullptr;
  for (const auto& w : windows_) {
    GtkWindow* win = w->gtk_window();
    if (win == nullptr || !gtk_widget_get_visible(GTK_WIDGET(win))) continue;
    // The active visible window wins; otherwise the first visible one in creation order, or
    // nullptr when none is visible.
    if (gtk_window_is_active(win)) return win;
    if (visible == nullptr) visible = win;
  }
  return visible;
}

void AppCore::DestroyAllWindows() {
  // Destroying removes the window from windows_, so work on a copy.
  for (const auto& w : std::vector(windows_)) w->Destroy();
  windows_.clear();
}

void AppCore::EndLoop() {
  // ended_ is set even before the loop runs, so a quit during start-up keeps Run out of gtk_main;
  // once loop_running_ is cleared, later calls only mark ended_.
  ended_ = true;
  if (!loop_running_) return;
  loop_running_ = false;
  gtk_main_quit();
}

void AppCore::RequestQuit() {
  // The shared pointer keeps the core alive until the task runs; a false answer from the hook
  // leaves the loop running.
  main_.Run([self = shared_from_this()] {
    if (self->options_.should_quit && !self->options_.should_quit()) return;
    self->EndLoop();
  });
}

void AppCore::SetMenu(std::vector<MenuItem> menu) {
  menu_ = std::move(menu);
  for (const auto& w : windows_) {
    // Each window gets its own freshly built bar, since a GTK widget has one parent; frameless
    // windows and those without menu_bar are skipped.
    if (!w->options().frameless && w->options().menu_bar) w->SetMenuBar(BuildMenuBar());
  }
}

GtkWidget* AppCore::BuildMenuBar() {
  if (menu_.empty()) return nullptr;
  // Weak pointers keep the menu widgets, owned by windows the core holds, from keeping the core
  // alive.
  std::weak_ptr<AppCore> weak = weak_from_this();
  MenuActions actions;
  actions.about = [weak] {
    if (auto self = weak.lock()) self->ShowAbout();
  };
  actions.quit = [weak] {
    if (auto self = weak.lock()) self->RequestQuit();
  };
  actions.hide = [weak] {
    if (auto self = weak.lock()) {
      for (const auto& w : self->windows_) w->Hide();
    }
  };
  actions.edit = [weak](const char* command) {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& w : self->windows_) {
      GtkWindow* win = w->gtk_window();
      if (win != nullptr && gtk_window_is_active(win) && w->web_view() != nullptr) {
        webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(w->web_view()), command);
      }
    }
  };
  return BuildMenu(menu_, actions, /*bar=*/true);
}

void AppCore::ShowAbout() {
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(about, options_.name.c_str());
  gtk_about_dialog_set_comments(about, options_.description.c_str());
  gtk_window_set_transient_for(GTK_WINDOW(dialog), DialogParent());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void AppCore::HandlePageMessage(const std::shared_ptr<WebWindow>& from,
                                const std::string& json_text) {
  PageMessage msg = ParsePageMessage(json_text);
  switch (msg.kind) {
    case PageMessage::Kind::kInvalid:
      return;
    case PageMessage::Kind::kCall: {
      std::weak_ptr<WebWindow> weak = from;
      // The reply targets the window weakly: if it was destroyed before the worker finishes, the
      // answer is dropped.
      bridge_->Call(std::move(msg.request), [weak, id = msg.call_id](std::string body) {
        if (auto window = weak.lock()) window->RunScript(ReplyScript(id, body));
      });
      return;
    }
    case PageMessage::Kind::kEvent:
      // Page events are honoured only from the window named "main" or windows whose options allow
      // them; others are ignored silently.
      if (from->options().allow_page_events || from->options().name == "main") {
        EmitPageEvent(msg.event, msg.data);
      }
      return;
  }
}

void AppCore::AddPageEventHandler(const std::string& name,
                                  std::function<void(const json&)> handler) {
  std::lock_guard lock(handlers_mu_);
  page_handlers_[name].push_back(std::move(handler));
}

void AppCore::EmitPageEvent(const std::string& name, const json& data) {
  std::vector<std::function<void(const json&)>> handlers;
  {
    std::lock_guard lock(handlers_mu_);
    // The list is copied under the lock so handlers run without it and may themselves register
    // more handlers.
    if (auto it = page_handlers_.find(name); it != page_handlers_.end()) handlers = it->second;
  }
  if (handlers.empty()) return;
  // All handlers for one event run in order in a single worker task, each seeing the same copy of
  // data.
  bridge_->RunOnWorker([handlers = std::move(handlers), data] {
    for (const auto& h : handlers) h(data);
  });
}

void AppCore::DeliverEvent(const std::string& name, const json& data) {
  std::string script = DispatchScript(name, data);
  // The script is built on the calling thread; windows_ is only touched on the main thread.
  main_.Run([self = shared_from_this(), script = std::move(script)] {
    for (const auto& w : self->windows_) w->RunScript(script);
  });
}

}  // namespace velmdoc::desktop::gtk
