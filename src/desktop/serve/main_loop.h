// The serve backend's main thread: a task queue that Run() drains until asked to stop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace velmdoc::desktop::serve {

class MainLoop {
 public:
  // Queues `fn` for the loop thread; false (dropped) once the loop has finished.
  bool Post(std::function<void()> fn);
  // Makes Run() return after the task in progress. Safe from any thread.
  void RequestStop();
  // Runs queued tasks on the calling thread until RequestStop().
  void Run();
  // After Run(): runs what is still queued, then refuses new tasks.
  void Finish();

  // Open windows; closing the last one stops the loop, as a desktop application quits when its
  // last window closes.
  void WindowOpened();
  void WindowClosed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  bool finished_ = false;                    // guarded by mu_
  int open_windows_ = 0;                     // guarded by mu_
};

}  // namespace velmdoc::desktop::serve
