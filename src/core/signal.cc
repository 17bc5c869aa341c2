/*
 * Keeps a set flag, a condition variable for waiters and an id-keyed map of callbacks, all under
 * mu_.
 */
#include "core/signal.h"

#include <vector>

namespace velmdoc::core {

bool OneShot::Set() {
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (set_) return false;
    set_ = true;
    // Callbacks are moved out and run after the lock is released, so they may call OnSet or
    // RemoveCallback, and any later OnSet runs at once.
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  return true;
}

bool OneShot::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool OneShot::WaitFor(Clock::duration bound) const { return WaitUntil(Clock::now() + bound); }

bool OneShot::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return set_; });
}

OneShot::CallbackId OneShot::OnSet(std::function<void()> fn) const {
  {
    std::lock_guard lock(mu_);
    if (!set_) {
      CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Ids start at 1, so 0 never names a stored callback.
  return 0;
}

void OneShot::RemoveCallback(CallbackId id) const {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace velmdoc::core
