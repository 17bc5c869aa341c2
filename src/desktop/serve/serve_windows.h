// Windows, tray and dialogs of the serve backend. There is no screen: windows only record
// their visibility so App logic behaves as on the desktop; dialogs answer as cancelled.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/dialogs.h"
#include "desktop/menu.h"
#include "desktop/serve/main_loop.h"
#include "desktop/window.h"

namespace velmdoc::desktop::serve {

class ServeWindow : public Window, public std::enable_shared_from_this<ServeWindow> {
 public:
  ServeWindow(WindowOptions options, std::weak_ptr<MainLoop> loop);

  void Show() override;
  void Hide() override;
  void Restore() override {}
  void Focus() override {}
  // Runs the closing hook on the loop thread; a close that is not cancelled ends the window.
  void Close() override;
  bool IsVisible() const override { return visible_; }
  void ToggleMaximise() override {}
  void Minimise() override {}
  void StartMove() override {}
  // No page runs in this process; pages get native events through the event stream.
  void RunScript(const std::string& script) override {}
  void OnClosing(std::function<bool()> hook) override;
  void OnFilesDropped(std::function<void(const std::vector<std::string>&)> handler) override {}

  const WindowOptions& options() const { return options_; }
  bool IsClosed() const { return closed_; }

 private:
  void CloseOnLoop();

  const WindowOptions options_;
  const std::weak_ptr<MainLoop> loop_;
  std::atomic<bool> visible_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::function<bool()> on_closing_;  // guarded by mu_
};

class ServeTray : public Tray {
 public:
  void SetIcon(const std::string& png_bytes) override {}
  void SetTooltip(const std::string& tooltip) override {}
  void SetMenu(std::vector<MenuItem> items) override {}
  void OnClick(std::function<void()> handler) override {}
};

class ServeDialogs : public Dialogs {
 public:
  std::vector<std::string> OpenFiles(const OpenDialogOptions& options) override { return {}; }
  Answer Question(const QuestionOptions& options) override { return Answer::kNo; }
};

}  // namespace velmdoc::desktop::serve
