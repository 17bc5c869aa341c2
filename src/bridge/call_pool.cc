/*
 * Runs posted tasks on a fixed set of worker threads fed from one bounded queue. Post never waits,
 * and the destructor closes the queue and joins the workers once they drain it.
 */
#include "bridge/call_pool.h"

#include <chrono>
#include <exception>

#include "logging/logging.h"

namespace velmdoc::bridge {

CallPool::CallPool(std::size_t threads, std::size_t queue_capacity) : queue_(queue_capacity) {
  // Zero is raised to one worker so posted tasks still run.
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

CallPool::~CallPool() {
  queue_.Close();
  for (auto& w : workers_) w.join();
}

bool CallPool::Post(std::function<void()> task) { return task && queue_.TryPush(std::move(task)); }

void CallPool::Work() {
  while (!queue_.IsDrained()) {
    // The wait is bounded, and an empty result loops back to test whether the queue is closed and
    // drained.
    auto task = queue_.PopFor(std::chrono::minutes(1));
    if (!task) continue;
    // A throwing task is logged so the worker keeps serving.
    try {
      (*task)();
    } catch (const std::exception& e) {
      logging::Error("bridge: call task threw", {"error", e.what()});
    } catch (...) {
      logging::Error("bridge: call task threw", {"error", "unknown"});
    }
  }
}

}  // namespace velmdoc::bridge
