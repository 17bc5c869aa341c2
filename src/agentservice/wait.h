// Waiting on a condition variable until a predicate holds or a context ends.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/context.h"

namespace velmdoc::agentservice {

// `lock` holds `mu`. True when `pred` held, false when `ctx` ended first.
template <typename Pred>
bool WaitOrDone(const core::Context& ctx, std::mutex& mu, std::condition_variable& cv,
                std::unique_lock<std::mutex>& lock, Pred pred) {
  lock.unlock();
  auto wake = ctx.Done().OnSet([&mu, &cv] {
    std::lock_guard guard(mu);
    cv.notify_all();
  });
  lock.lock();
  cv.wait(lock, [&] { return pred() || ctx.IsDone(); });
  bool held = pred();
  lock.unlock();
  ctx.Done().RemoveCallback(wake);
  lock.lock();
  return held;
}

}  // namespace velmdoc::agentservice
