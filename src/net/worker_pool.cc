/*
 * Runs posted jobs on threads that Post starts and keeps in live_. A worker that finds no job
 * within idle_ records its id in ended_ and returns, and the next Post or Shutdown joins it once
 * mu_ is released. Post starts a thread only when queued jobs outnumber waiting workers and the
 * cap allows another. Shutdown lets the workers drain the queue before it joins them.
 */
#include "net/worker_pool.h"

namespace velmdoc::net {

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t max_queued,
                       std::chrono::milliseconds idle)
    : max_threads_(max_threads ? max_threads : 1), max_queued_(max_queued), idle_(idle) {}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::ReapLocked(std::vector<std::thread>* out) {
  for (auto id : ended_) {
    auto it = live_.find(id);
    if (it == live_.end()) continue;
    out->push_back(std::move(it->second));
    live_.erase(it);
  }
  ended_.clear();
}

bool WorkerPool::Post(std::function<void()> job) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    if (shutdown_ || jobs_.size() >= max_queued_) return false;
    ReapLocked(&finished);
    jobs_.push_back(std::move(job));
    // With one idle worker and one job just queued, no thread starts. A new thread cannot take mu_
    // before Post releases it, so its id is in live_ before it can end.
    if (idle_count_ < jobs_.size() && live_.size() < max_threads_) {
      std::thread t([this] { Work(); });
      auto id = t.get_id();
      live_.emplace(id, std::move(t));
    }
    cv_.notify_one();
  }
  for (auto& t : finished) t.join();
  return true;
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return live_.size() - ended_.size();
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      ++idle_count_;
      cv_.wait_for(lock, idle_, [&] { return !jobs_.empty() || shutdown_; });
      --idle_count_;
      if (jobs_.empty()) {
        // Idle too long, or shut down and drained: joined by the next Post or by Shutdown.
        ended_.push_back(std::this_thread::get_id());
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    ended_.clear();
    for (auto& [id, t] : live_) all.push_back(std::move(t));
    live_.clear();
  }
  cv_.notify_all();
  for (auto& t : all) t.join();
}

}  // namespace velmdoc::net
