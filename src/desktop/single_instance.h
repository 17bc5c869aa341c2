// Single-instance activation without D-Bus: the first instance holds a lock file and listens on
// a Unix socket in the data directory; a later launch connects and sends "activate".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/result.h"

namespace velmdoc::desktop {

class SingleInstance {
 public:
  // Becomes the primary instance (listening; `on_activate` runs on a listener thread for every
  // activation) or, when a primary answers, sends it "activate" and returns a secondary.
  static core::Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& dir,
                                                               const std::string& id,
                                                               std::function<void()> on_activate);
  // Activates the primary of `id` when one runs; false when none answers. Never becomes primary.
  static bool ActivatePrimary(const std::string& dir, const std::string& id);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool primary() const { return listen_fd_ >= 0; }
  const std::string& socket_path() const { return socket_path_; }

 private:
  SingleInstance() = default;
  void Listen();

  std::string socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};  // closes the listener thread
  std::function<void()> on_activate_;
  std::thread listener_;
};

}  // namespace velmdoc::desktop
