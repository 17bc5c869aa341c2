// Work handed to the GTK main thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace velmdoc::desktop::gtk {

class MainThread {
 public:
  // The constructing thread is the main thread.
  MainThread();

  bool IsCurrent() const { return std::this_thread::get_id() == id_; }
  // Runs `fn` at once when called on the main thread, else queues it.
  void Run(std::function<void()> fn);
  // Always queues `fn` for a later turn of the main loop.
  void Post(std::function<void()> fn);
  // Once closed, new work is dropped and queued work is skipped (but still freed).
  void Close() { open_->store(false); }
  bool IsOpen() const { return open_->load(); }

 private:
  std::thread::id id_;
  std::shared_ptr<std::atomic<bool>> open_;
};

}  // namespace velmdoc::desktop::gtk
