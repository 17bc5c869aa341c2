// A small pool of worker threads for bridge calls, so that no call runs on the UI thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/bounded_queue.h"

namespace velmdoc::bridge {

class CallPool {
 public:
  CallPool(std::size_t threads, std::size_t queue_capacity);
  // Stops taking tasks, runs those already queued, joins the workers.
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // False (the task is not run) when the queue is full or the pool is shutting down; the caller
  // answers the call itself then.
  bool Post(std::function<void()> task);

 private:
  void Work();

  core::BoundedQueue<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
};

}  // namespace velmdoc::bridge
