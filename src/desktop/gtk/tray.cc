/*
 * Shows the tray through an AppIndicator and rebuilds its whole menu whenever cached state
 * changes. Public setters run on the main thread through Run, and they capture shared_from_this so
 * the tray outlives posted work. Create first asks D-Bus for a StatusNotifier watcher. With no
 * session bus indicator_ stays null, and setters then only store state. Each icon is written to a
 * new file and the previous one is unlinked; the destructor removes the last file and releases the
 * indicator on the main thread.
 */
#include "desktop/gtk/tray.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include "core/files.h"
#include "desktop/gtk/app_core.h"
#include "desktop/gtk/menu_builder.h"
#include "logging/logging.h"
#include "logging/std_log.h"

namespace velmdoc::desktop::gtk {
namespace {

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
// Limit for the NameHasOwner call, so a stalled bus delays startup by at most a second.
constexpr int kBusTimeoutMs = 1000;

// Writes the icon to a fresh 0600 file (the tray host reads it by path).
std::string WriteIconFile(const std::string& dir, const std::string& png) {
  // An empty directory falls back to GLib's temporary directory.
  std::string folder = dir.empty() ? g_get_tmp_dir() : dir;
  std::string templ = core::JoinPath(folder, "tray-icon-XXXXXX.png");
  // The template is rewritten in place, so afterwards templ holds the real path with its ".png"
  // suffix.
  int fd = g_mkstemp_full(templ.data(), O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  size_t done = 0;
  // Loops over partial writes; an error or a zero-byte write stops it.
  while (done < png.size()) {
    ssize_t n = write(fd, png.data() + done, png.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  // A short write leaves a broken file, so it is removed and "" signals failure.
  if (done != png.size()) {
    unlink(templ.c_str());
    return "";
  }
  return templ;
}

}  // namespace

// no_bus is true only when the bus cannot be reached; an unanswered call or a missing watcher
// reports a reason with no_bus false.
TrayProblem FindTrayProblem() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    std::string reason = std::string("no d-bus session bus: ") + (err ? err->message : "unknown");
    g_clear_error(&err);
    return {true, reason};
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs,
      nullptr, &err);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string reason =
        std::string("d-bus session bus does not answer: ") + (err ? err->message : "unknown");
    g_clear_error(&err);
    return {false, reason};
  }
  gboolean has_owner = FALSE;
  g_variant_get(reply, "(b)", &has_owner);
  g_variant_unref(reply);
  if (!has_owner) return {false, std::string("no status notifier host (") + kWatcher + ")"};
  // An empty reason means a host is present.
  return {};
}

GtkTray::GtkTray(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

// The fields are copied because a posted release may run after this object is gone.
GtkTray::~GtkTray() {
  // The indicator holds GTK objects: release them on the main thread.
  AppIndicator* indicator = indicator_;
  std::string icon = icon_path_;
  auto release = [indicator, icon] {
    if (indicator != nullptr) g_object_unref(indicator);
    if (!icon.empty()) unlink(icon.c_str());
  };
  if (core_->main().IsCurrent()) {
    release();
  } else {
    core_->main().Post(release);
  }
}

void GtkTray::Create() {
  if (TrayProblem problem = FindTrayProblem(); !problem.reason.empty()) {
    logging::StdLogf("desktop: tray unavailable: %s", problem.reason);
    // Without a bus nothing could ever show it; with a bus a host may still appear later.
    if (problem.no_bus) return;
  }
  // Falls back to the application name when there is no single-instance id.
  std::string id = core_->options().single_instance_id.empty()
                       ? core_->options().name
                       : core_->options().single_instance_id;
  // Starts with a generic themed icon until SetIcon supplies one.
  indicator_ = app_indicator_new(id.c_str(), "application-x-executable",
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator_, core_->options().name.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  RebuildMenu();
}

// Ignored without an indicator or with empty bytes. The new file is set before the old one is
// unlinked, so the indicator never points at a removed file.
void GtkTray::SetIcon(const std::string& png_bytes) {
  core_->main().Run([self = shared_from_this(), png_bytes] {
    if (self->indicator_ == nullptr || png_bytes.empty()) return;
    std::string path = WriteIconFile(self->core_->data_dir(), png_bytes);
    if (path.empty()) {
      logging::Warn("desktop: tray icon: cannot write icon file");
      return;
    }
    app_indicator_set_icon_full(self->indicator_, path.c_str(), self->tooltip_.c_str());
    if (!self->icon_path_.empty()) unlink(self->icon_path_.c_str());
    self->icon_path_ = path;
  });
}

void GtkTray::SetTooltip(const std::string& tooltip) {
  core_->main().Run([self = shared_from_this(), tooltip] {
    self->tooltip_ = tooltip;
    if (self->indicator_ == nullptr) return;
    // The tooltip also labels the click entry, so the menu is rebuilt.
    app_indicator_set_title(self->indicator_, tooltip.c_str());
    self->RebuildMenu();
  });
}

void GtkTray::SetMenu(std::vector<MenuItem> items) {
  core_->main().Run([self = shared_from_this(), items = std::move(items)]() mutable {
    self->items_ = std::move(items);
    self->RebuildMenu();
  });
}

void GtkTray::OnClick(std::function<void()> handler) {
  core_->main().Run([self = shared_from_this(), handler = std::move(handler)]() mutable {
    self->on_click_ = std::move(handler);
    self->RebuildMenu();
  });
}

// Only quit and about are given actions, so Hide roles are dropped and an Edit menu appears inert.
// Example: with on_click set and an empty tooltip, the first entry carries the application name,
// followed by a separator and the caller's items.
void GtkTray::RebuildMenu() {
  if (indicator_ == nullptr) return;
  std::vector<MenuItem> items;
  if (on_click_) {
    std::string label = tooltip_.empty() ? core_->options().name : tooltip_;
    items.push_back(MenuItem{MenuItem::Role::kNormal, label, on_click_, {}});
    items.push_back(MenuItem{MenuItem::Role::kSeparator, "", nullptr, {}});
  }
  items.insert(items.end(), items_.begin(), items_.end());
  std::weak_ptr<AppCore> weak = core_;
  MenuActions actions;
  actions.quit = [weak] {
    if (auto core = weak.lock()) core->RequestQuit();
  };
  actions.about = [weak] {
    if (auto core = weak.lock()) core->ShowAbout();
  };
  GtkWidget* menu = BuildMenu(items, actions, /*bar=*/false);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // The first child is the click entry, which becomes the middle-click target.
  if (on_click_) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    if (children != nullptr) {
      app_indicator_set_secondary_activate_target(indicator_, GTK_WIDGET(children->data));
    }
    g_list_free(children);
  }
}

}  // namespace velmdoc::desktop::gtk
