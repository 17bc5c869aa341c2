// Application menu and tray menu items.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velmdoc::desktop {

struct MenuItem {
  enum class Role {
    kNormal,     // label + on_click
    kSeparator,
    kSubmenu,    // label + children
    kAbout,      // shows the application's name and description
    kServices,
    kHide,
    kHideOthers,
    kUnhide,
    kQuit,       // asks the application to quit (the should-quit hook applies)
    kEditMenu,   // the standard Edit menu
  };
  Role role = Role::kNormal;
  std::string label;
  std::function<void()> on_click;
  std::vector<MenuItem> children;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void SetIcon(const std::string& png_bytes) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  virtual void SetMenu(std::vector<MenuItem> items) = 0;
  virtual void OnClick(std::function<void()> handler) = 0;
};

}  // namespace velmdoc::desktop
