// Context: cancellation with a cause, deadlines and children, shared by value.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/signal.h"

namespace velmdoc::core {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline.
  static Context Background();

  // A child cancelled by Cancel() or when the parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends with kErrDeadlineExceeded at `deadline` (or the parent's, if earlier).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);

  // Ends this context and its children. Err() becomes kErrCanceled; Cause() is `cause`
  // (kErrCanceled when none). Only the first end counts. The background context ignores it.
  void Cancel() const;
  void Cancel(const Error& cause) const;

  // Set once the context has ended; wait on it with a bound.
  const OneShot& Done() const;
  bool IsDone() const { return Done().IsSet(); }

  // kErrCanceled or kErrDeadlineExceeded once ended.
  std::optional<Error> Err() const;
  // The cause given to Cancel, else Err().
  std::optional<Error> Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits up to `bound`; true when the context ended.
  bool WaitFor(Clock::duration bound) const { return Done().WaitFor(bound); }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velmdoc::core
