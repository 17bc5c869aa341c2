/*
 * Windows that exist only as state. Each ServeWindow counts itself as open on the MainLoop at
 * construction. Close posts the real work to the loop thread, where the closing hook may cancel
 * it. The first close that goes through marks the window closed and reports it, so closing the
 * last window stops the loop.
 */
#include "desktop/serve/serve_windows.h"

namespace velmdoc::desktop::serve {

ServeWindow::ServeWindow(WindowOptions options, std::weak_ptr<MainLoop> loop)
    : options_(std::move(options)), loop_(std::move(loop)), visible_(!options_.hidden) {
  if (auto l = loop_.lock()) l->WindowOpened();
}

void ServeWindow::Show() {
  // A closed window stays invisible.
  if (!closed_) visible_ = true;
}

void ServeWindow::Hide() { visible_ = false; }

void ServeWindow::OnClosing(std::function<bool()> hook) {
  std::lock_guard lock(mu_);
  on_closing_ = std::move(hook);
}

void ServeWindow::Close() {
  auto loop = loop_.lock();
  if (!loop) return;
  // Holding a shared_ptr to itself keeps the window alive until the posted task runs; the post is
  // dropped if the loop has finished.
  loop->Post([self = shared_from_this()] { self->CloseOnLoop(); });
}

void ServeWindow::CloseOnLoop() {
  if (closed_) return;
  std::function<bool()> hook;
  {
    std::lock_guard lock(mu_);
    hook = on_closing_;
  }
  if (hook && hook()) return;  // the hook cancelled the close
  // exchange ensures WindowClosed is reported once, even if two closes pass the hook.
  if (closed_.exchange(true)) return;
  visible_ = false;
  if (auto loop = loop_.lock()) loop->WindowClosed();
}

}  // namespace velmdoc::desktop::serve
