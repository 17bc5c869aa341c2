// TaskGroup: threads started for work that outlives a call, all joined before their owner goes.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace velmdoc::core {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { JoinAll(); }

  // Starts `fn` on a new thread; false (and nothing runs) once JoinAll has begun.
  bool Spawn(std::function<void()> fn);
  // Refuses new tasks and waits for every started one to return.
  void JoinAll();

 private:
  struct Task {
    std::thread thread;
    bool finished = false;  // guarded by TaskGroup::mu_
  };
  void ReapFinishedLocked();

  std::mutex mu_;
  bool closed_ = false;    // guarded by mu_
  std::list<Task> tasks_;  // guarded by mu_
};

}  // namespace velmdoc::core
