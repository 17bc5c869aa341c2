#include "core/task_group.h"

namespace velmdoc::core {

bool TaskGroup::Spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ReapFinishedLocked();
  auto it = tasks_.emplace(tasks_.end());
  it->thread = std::thread([this, it, fn = std::move(fn)] {
    fn();
    std::lock_guard done(mu_);
    it->finished = true;
  });
  return true;
}

void TaskGroup::JoinAll() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    tasks.splice(tasks.end(), tasks_);
  }
  for (Task& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// Joins threads that have already returned so a long-lived group does not grow without bound.
void TaskGroup::ReapFinishedLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace velmdoc::core
