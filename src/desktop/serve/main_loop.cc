/*
 * A task queue run on a single thread. Post adds work from any thread and wakes Run, which
 * executes tasks one at a time with the lock released, until stop_ is set. A stop outranks pending
 * work, so any tasks left when Run returns are executed by Finish. Finish then sets finished_, and
 * later Post calls return false. Counting open windows lets the close of the last one request the
 * stop.
 */
#include "desktop/serve/main_loop.h"

namespace velmdoc::desktop::serve {

bool MainLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (finished_ || !fn) return false;
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

void MainLoop::RequestStop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
}

void MainLoop::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      // Checked before taking a task, so a stop leaves the rest of the queue for Finish.
      if (stop_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void MainLoop::Finish() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      // The emptiness test and setting finished_ happen under one lock, so a task posted by a
      // running task is still executed.
      if (tasks_.empty()) {
        finished_ = true;
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void MainLoop::WindowOpened() {
  std::lock_guard lock(mu_);
  ++open_windows_;
}

void MainLoop::WindowClosed() {
  bool last;
  {
    std::lock_guard lock(mu_);
    last = --open_windows_ == 0;
  }
  if (last) RequestStop();
}

}  // namespace velmdoc::desktop::serve
