/*
 * Turns MenuItem trees into a GTK menu bar or menu, building submenus recursively. Standard roles
 * map to MenuActions, and a role with no action is left out. Separators are never doubled and a
 * trailing one is removed, so hidden roles leave no gaps. Each click closure is heap-owned by its
 * "activate" connection and freed when that connection goes.
 */
#include "desktop/gtk/menu_builder.h"

#include <webkit2/webkit2.h>

#include <string>

namespace velmdoc::desktop::gtk {
namespace {

void RunClosure(GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

// Destroy-notify for the connection; it runs when the item is destroyed, so the closure lives as
// long as the item.
void FreeClosure(gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }

// An empty function leaves the item shown but with no handler, so activating it does nothing.
GtkWidget* ActionItem(const std::string& label, std::function<void()> fn) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  if (fn) {
    g_signal_connect_data(item, "activate", G_CALLBACK(RunClosure),
                          new std::function<void()>(std::move(fn)), FreeClosure, GConnectFlags(0));
  }
  return item;
}

void Append(GtkWidget* shell, GtkWidget* item) {
  gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
}

// An empty shell counts as ending in a separator, so a separator is never the first entry.
bool EndsWithSeparator(GtkWidget* shell) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GList* last = g_list_last(children);
  bool result = last == nullptr || GTK_IS_SEPARATOR_MENU_ITEM(last->data);
  g_list_free(children);
  return result;
}

// Removes at most one separator; AddItems never appends two in a row, so one is enough.
void DropTrailingSeparator(GtkWidget* shell) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GList* last = g_list_last(children);
  if (last != nullptr && GTK_IS_SEPARATOR_MENU_ITEM(last->data)) {
    gtk_widget_destroy(GTK_WIDGET(last->data));
  }
  g_list_free(children);
}

// A null entry in the table marks a separator. Without an edit action the entries still appear,
// but inert.
GtkWidget* EditMenu(const MenuActions& actions) {
  struct Entry {
    const char* label;
    const char* command;
  };
  static constexpr Entry kEntries[] = {
      {"Undo", WEBKIT_EDITING_COMMAND_UNDO},
      {"Redo", WEBKIT_EDITING_COMMAND_REDO},
      {nullptr, nullptr},
      {"Cut", WEBKIT_EDITING_COMMAND_CUT},
      {"Copy", WEBKIT_EDITING_COMMAND_COPY},
      {"Paste", WEBKIT_EDITING_COMMAND_PASTE},
      {"Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  GtkWidget* menu = gtk_menu_new();
  for (const Entry& e : kEntries) {
    if (e.label == nullptr) {
      Append(menu, gtk_separator_menu_item_new());
      continue;
    }
    std::function<void()> fn;
    // Each item captures its own copy of the edit function and the command constant.
    if (actions.edit) fn = [edit = actions.edit, cmd = e.command] { edit(cmd); };
    Append(menu, ActionItem(e.label, std::move(fn)));
  }
  GtkWidget* item = gtk_menu_item_new_with_label("Edit");
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
  return item;
}

// Example: [Normal "Open", Separator, About with no action, Separator] becomes "Open" and one
// separator; the second separator is skipped, and the trailing one is then dropped, leaving just
// "Open".
void AddItems(GtkWidget* shell, const std::vector<MenuItem>& items, const MenuActions& actions) {
  using Role = MenuItem::Role;
  for (const MenuItem& it : items) {
    switch (it.role) {
      case Role::kSeparator:
        if (!EndsWithSeparator(shell)) Append(shell, gtk_separator_menu_item_new());
        break;
      case Role::kSubmenu: {
        GtkWidget* sub = gtk_menu_new();
        AddItems(sub, it.children, actions);
        GtkWidget* item = gtk_menu_item_new_with_label(it.label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        Append(shell, item);
        break;
      }
      case Role::kAbout:
        if (actions.about)
          Append(shell, ActionItem(it.label.empty() ? "About" : it.label, actions.about));
        break;
      case Role::kQuit:
        if (actions.quit)
          Append(shell, ActionItem(it.label.empty() ? "Quit" : it.label, actions.quit));
        break;
      case Role::kHide:
        if (actions.hide)
          Append(shell, ActionItem(it.label.empty() ? "Hide" : it.label, actions.hide));
        break;
      case Role::kEditMenu:
        // The Edit menu is appended whether or not an edit action exists.
        Append(shell, EditMenu(actions));
        break;
      case Role::kServices:
      case Role::kHideOthers:
      case Role::kUnhide:
        break;
      case Role::kNormal:
        // The label is used as given and on_click may be empty, which gives an inert item.
        Append(shell, ActionItem(it.label, it.on_click));
        break;
    }
  }
  DropTrailingSeparator(shell);
}

}  // namespace

GtkWidget* BuildMenu(const std::vector<MenuItem>& items, const MenuActions& actions, bool bar) {
  GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
  AddItems(shell, items, actions);
  return shell;
}

}  // namespace velmdoc::desktop::gtk
