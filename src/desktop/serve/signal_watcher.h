// SIGINT and SIGTERM turned into a call on an ordinary thread. The handler only writes a byte
// to a pipe; everything else happens on the watcher thread.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "core/result.h"

namespace velmdoc::desktop::serve {

class SignalWatcher {
 public:
  // Installs the handlers; `on_signal` runs on the watcher thread for every signal received.
  // One watcher at a time per process.
  static core::Result<std::unique_ptr<SignalWatcher>> Start(std::function<void(int)> on_signal);
  // Restores the previous handlers and joins the thread.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher() = default;
  void Watch();

  std::function<void(int)> on_signal_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread thread_;
};

}  // namespace velmdoc::desktop::serve
