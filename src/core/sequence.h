// Sequence: one thread that runs posted closures one at a time, in the order they were posted.
// State that only its closures touch needs no lock; callers that need an answer wait for it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/context.h"
#include "core/result.h"

namespace velmdoc::core {

inline constexpr ErrorKind kErrSequenceStopped{"sequence: stopped"};
inline constexpr ErrorKind kErrSequenceReentered{"sequence: call from its own thread"};

class Sequence {
 public:
  Sequence();
  ~Sequence();  // Stop()
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // Queues `task`. False (and the task is dropped unrun) once Stop has begun.
  [[nodiscard]] bool Post(std::function<void()> task);

  // Runs `fn` on the sequence and waits for its answer. Returns the end of `ctx` when that
  // comes first (the task still runs), kErrSequenceStopped when the task cannot run, and
  // kErrSequenceReentered when called from the sequence itself (it would wait for itself).
  template <typename T>
  [[nodiscard]] Result<T> Call(const Context& ctx, std::function<Result<T>()> fn);

  // Runs every task already queued, refuses new ones and joins the thread. Idempotent; not
  // from the sequence itself.
  void Stop();

  bool IsCurrent() const { return std::this_thread::get_id() == thread_id_; }

 private:
  void Loop();
  // Waits, in bounded steps, until `ctx` ends.
  static void AwaitEnd(const Context& ctx);

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::mutex join_mu_;                       // one joiner at a time
  std::thread thread_;
  std::thread::id thread_id_;
};

template <typename T>
Result<T> Sequence::Call(const Context& ctx, std::function<Result<T>()> fn) {
  if (IsCurrent()) return Fail(kErrSequenceReentered);
  struct Reply {
    std::mutex mu;
    std::optional<Result<T>> value;  // guarded by mu
  };
  // Ends when the answer is there, when the task is dropped unrun, or with `ctx`.
  const Context wake = Context::WithCancel(ctx);
  auto reply = std::make_shared<Reply>();
  // Whatever happens to the task, destroying it wakes the caller.
  auto waker = std::shared_ptr<void>(nullptr, [wake](void*) { wake.Cancel(); });
  bool posted = Post([reply, waker, fn = std::move(fn)] {
    Result<T> value = fn();
    std::lock_guard lock(reply->mu);
    reply->value = std::move(value);
  });
  if (!posted) return Fail(kErrSequenceStopped);
  waker.reset();
  AwaitEnd(wake);
  {
    std::lock_guard lock(reply->mu);
    if (reply->value) return *std::move(reply->value);
  }
  if (auto err = ctx.Err()) return Fail(*err);
  return Fail(kErrSequenceStopped);
}

}  // namespace velmdoc::core
