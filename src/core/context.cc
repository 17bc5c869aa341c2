/*
 * Implements trees of cancellable contexts. Each Context shares a State that records the first
 * error and cause and then sets its OneShot. A child registers a callback on its parent's OneShot,
 * so ending a parent ends every live child with the parent's error and cause. Deadlines are
 * enforced by one lazily started thread that ends states whose time has passed, holding only weak
 * references.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velmdoc::core {

struct Context::State : std::enable_shared_from_this<Context::State> {
  bool cancellable = true;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive for Deadline()/callbacks
  // Id of this child's callback on the parent's `done`, or 0 when none; the destructor removes it
  // from the parent.
  OneShot::CallbackId parent_callback = 0;
  OneShot done;

  std::mutex mu;
  std::optional<Error> err;    // guarded by mu
  std::optional<Error> cause;  // guarded by mu

  ~State() {
    if (parent && parent_callback != 0) parent->done.RemoveCallback(parent_callback);
  }

  void End(const Error& error, const Error& why) {
    {
      std::lock_guard lock(mu);
      // A later Cancel or deadline leaves err and cause untouched and does not set done again.
      if (err) return;
      err = error;
      cause = why;
    }
    // done is set after mu is released, because the children's callbacks lock this same mu to read
    // err and cause.
    done.Set();  // children hang off `done`, so they end too
  }
};

namespace {

// One thread ends every context whose deadline passes. It holds weak references only, so a
// context dropped before its deadline costs nothing more than its queue entry.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      // The thread starts on the first deadline, so code that uses no deadlines never creates it.
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      entries_.emplace(when, std::move(state));
    }
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context::State> weak = std::move(first->second);
      entries_.erase(first);
      // mu_ is released while End runs, so Add from other threads is not held up by it.
      lock.unlock();
      if (auto state = weak.lock()) {
        state->End(Error(kErrDeadlineExceeded), Error(kErrDeadlineExceeded));
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> entries_;  // mu_
  bool stop_ = false;                                                                 // mu_
  std::thread thread_;
};

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  // The child inherits the parent's deadline, which lets WithDeadline skip a later one.
  child->deadline = parent->deadline;
  std::weak_ptr<Context::State> weak = child;
  // parent_raw stays valid once weak.lock succeeds, because the child's parent pointer keeps that
  // state alive.
  child->parent_callback = parent->done.OnSet([weak, parent_raw = parent.get()] {
    auto c = weak.lock();
    if (!c) return;
    std::optional<Error> err;
    std::optional<Error> cause;
    {
      std::lock_guard lock(parent_raw->mu);
      err = parent_raw->err;
      cause = parent_raw->cause;
    }
    c->End(err.value_or(Error(kErrCanceled)), cause.value_or(Error(kErrCanceled)));
  });
  return child;
}

}  // namespace

Context Context::Background() {
  // One shared non-cancellable state serves every background context. Cancel returns early for it
  // and it has no deadline, so its done is never set.
  static const std::shared_ptr<State> background = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(background);
}

Context Context::WithCancel(const Context& parent) { return Context(NewChild(parent.state_)); }

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto child = NewChild(parent.state_);
  // A later deadline adds nothing, and no timer entry is made. For example, a parent due in 5s and
  // a request for 10s give a child that ends at 5s through the parent's callback.
  if (child->deadline && *child->deadline <= deadline) return Context(child);
  child->deadline = deadline;
  // A deadline already past ends the child at once instead of being queued.
  if (deadline <= Clock::now()) {
    child->End(Error(kErrDeadlineExceeded), Error(kErrDeadlineExceeded));
  } else {
    DeadlineTimer::Get().Add(deadline, child);
  }
  return Context(child);
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() const { Cancel(Error(kErrCanceled)); }

void Context::Cancel(const Error& cause) const {
  if (!state_->cancellable) return;
  state_->End(Error(kErrCanceled), cause);
}

const OneShot& Context::Done() const { return state_->done; }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Error> Context::Cause() const {
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

}  // namespace velmdoc::core
