// OneShot: a signal that is set once and stays set; waits are always bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace velmdoc::core {

class OneShot {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Sets the signal; returns false if it was already set. Callbacks run on this thread.
  bool Set();
  bool IsSet() const;
  // True when the signal is set before the bound passes.
  bool WaitFor(Clock::duration bound) const;
  bool WaitUntil(Clock::time_point deadline) const;

  // Runs `fn` once when the signal is set (at once, on this thread, if it already is).
  // Returns an id for RemoveCallback, or 0 when `fn` already ran.
  // Observing does not change the signal, so these work on a const signal (Context::Done()).
  CallbackId OnSet(std::function<void()> fn) const;
  // Does not wait for a callback that Set() is already running on another thread: callbacks
  // must own (shared_ptr) whatever they touch.
  void RemoveCallback(CallbackId id) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;                                       // guarded by mu_
  mutable CallbackId next_id_ = 1;                         // guarded by mu_
  mutable std::map<CallbackId, std::function<void()>> callbacks_;  // guarded by mu_
};

}  // namespace velmdoc::core
