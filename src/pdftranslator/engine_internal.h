// Helpers shared by the engine worker's source files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/signal.h"

namespace velmdoc::pdftranslator::engine_internal {

inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Trimmed of white space and every trailing "/".
inline std::string TrimURL(std::string_view url) {
  url = TrimSpace(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Waits for the first of several signals or a bound. Once a watched signal has fired, every
// later wait returns at once; callers look at the signals themselves. Watched signals must
// outlive the waker.
class Waker {
 public:
  using Clock = std::chrono::steady_clock;

  Waker() : state_(std::make_shared<State>()) {}
  ~Waker() {
    for (auto& [signal, id] : watches_) {
      if (id != 0) signal->RemoveCallback(id);
    }
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void Watch(const core::OneShot& signal) {
    const core::OneShot* s = &signal;
    auto id = s->OnSet([state = state_] {
      {
        std::lock_guard lock(state->mu);
        state->fired = true;
      }
      state->cv.notify_all();
    });
    watches_.emplace_back(s, id);
  }

  // True when a watched signal fired before `deadline`.
  bool WaitUntil(Clock::time_point deadline) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_until(lock, deadline, [&] { return state_->fired; });
  }
  bool WaitFor(Clock::duration bound) { return WaitUntil(Clock::now() + bound); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;  // guarded by mu
  };
  std::shared_ptr<State> state_;
  std::vector<std::pair<const core::OneShot*, core::OneShot::CallbackId>> watches_;
};

}  // namespace velmdoc::pdftranslator::engine_internal
