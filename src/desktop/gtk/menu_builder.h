// GTK menus from the framework's menu items (application menu bar and tray menu).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <vector>

#include "desktop/menu.h"

namespace velmdoc::desktop::gtk {

// What the standard roles do on this platform. Roles left empty are not shown
// (Services, Hide Others and Unhide have no counterpart here).
struct MenuActions {
  std::function<void()> about;
  std::function<void()> quit;
  std::function<void()> hide;
  // Runs a WebKit editing command ("Copy", "Paste", ...) in the focused page.
  std::function<void(const char* command)> edit;
};

// A GtkMenuBar (bar = true) or GtkMenu. Handlers run on the main thread; adjacent and
// trailing separators left by hidden roles are dropped.
GtkWidget* BuildMenu(const std::vector<MenuItem>& items, const MenuActions& actions, bool bar);

}  // namespace velmdoc::desktop::gtk
