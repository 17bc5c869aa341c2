// Worker threads created on demand up to a maximum; a thread idle for longer than a set time
// ends, so a burst does not leave hundreds of threads behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velmdoc::net {

class WorkerPool {
 public:
  WorkerPool(std::size_t max_threads, std::size_t max_queued, std::chrono::milliseconds idle);
  ~WorkerPool();  // Shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full or the pool shut down; `job` is dropped then.
  bool Post(std::function<void()> job);
  // Runs queued jobs to the end and joins every thread. Idempotent.
  void Shutdown();
  std::size_t threads() const;

 private:
  void Work();
  void ReapLocked(std::vector<std::thread>* out);

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;       // guarded by mu_
  std::map<std::thread::id, std::thread> live_;  // guarded by mu_
  std::vector<std::thread::id> ended_;           // guarded by mu_: left Work(), not joined yet
  std::size_t idle_count_ = 0;                   // guarded by mu_
  bool shutdown_ = false;                        // guarded by mu_
};

}  // namespace velmdoc::net
