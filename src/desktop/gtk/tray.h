// Tray icon through Ayatana AppIndicator (StatusNotifierItem over D-Bus).
//
// AppIndicator has no click signal: a left click always opens the menu. The click handler is
// bound to a first menu entry (labelled with the tooltip) that is also the middle-click
// ("secondary activate") target. Without a session bus or a StatusNotifier host the tray is
// logged as unavailable and does nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/menu.h"

typedef struct _AppIndicator AppIndicator;

namespace velmdoc::desktop::gtk {

class AppCore;

class GtkTray : public Tray, public std::enable_shared_from_this<GtkTray> {
 public:
  explicit GtkTray(std::shared_ptr<AppCore> core);
  ~GtkTray() override;

  void SetIcon(const std::string& png_bytes) override;
  void SetTooltip(const std::string& tooltip) override;
  void SetMenu(std::vector<MenuItem> items) override;
  void OnClick(std::function<void()> handler) override;

  // Main thread: looks for a tray host and creates the indicator.
  void Create();

 private:
  void RebuildMenu();  // main thread

  std::shared_ptr<AppCore> core_;
  // Main thread only.
  AppIndicator* indicator_ = nullptr;
  std::string icon_path_;
  std::string tooltip_;
  std::vector<MenuItem> items_;
  std::function<void()> on_click_;
};

// Why no tray can be shown here (no session bus, no StatusNotifier host); an empty reason when
// one can. Without a session bus (`no_bus`) none ever can.
struct TrayProblem {
  bool no_bus = false;
  std::string reason;
};
TrayProblem FindTrayProblem();

}  // namespace velmdoc::desktop::gtk
