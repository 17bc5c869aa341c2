/*
 * A worker thread pops tasks from the shared deque under mu_ and runs each one outside the lock,
 * so a task can post more work without deadlock.
 */
#include "core/sequence.h"

#include <chrono>

namespace velmdoc::core {

Sequence::Sequence() {
  thread_ = std::thread([this] { Loop(); });
  thread_id_ = thread_.get_id();
}

Sequence::~Sequence() { Stop(); }

bool Sequence::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void Sequence::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_one();
  // join_mu_ serializes concurrent Stop calls; on the sequence's own thread Stop only marks
  // stopping, because joining itself would deadlock.
  std::lock_guard join_lock(join_mu_);
  if (thread_.joinable() && !IsCurrent()) thread_.join();
}

void Sequence::Loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
      // The queue is empty here only when stopping, so every queued task runs before the thread
      // exits.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void Sequence::AwaitEnd(const Context& ctx) {
  while (!ctx.WaitFor(std::chrono::hours(1))) {
  }
}

}  // namespace velmdoc::core
