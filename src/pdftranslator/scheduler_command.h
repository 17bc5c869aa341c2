// Commands to the scheduler task, their replies, and the bounded queue that carries them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/signal.h"
#include "pdftranslator/runner.h"
#include "pdftranslator/types.h"

namespace velmdoc::pdftranslator {

enum class SchedulerCommandKind : int {
  kStart = 0,
  kSubmit = 1,
  kList = 2,
  kGet = 3,
  kCancel = 4,
  kResume = 5,
  kRetry = 6,
  kDelete = 7,
  kResultPath = 8,
  kMutate = 9,
  kRunFinished = 10,
  kBusy = 11,
  kClose = 12,
};

struct SchedulerResponse {
  Job job;
  std::vector<Job> jobs;
  std::string path;
  bool busy = false;
  std::optional<core::Error> err;
};

// Holds one reply; delivering it wakes the sender waiting in PendingReply.
class ReplySlot {
 public:
  explicit ReplySlot(core::Context wake) : wake_(std::move(wake)) {}
  void Deliver(SchedulerResponse response);
  std::optional<SchedulerResponse> Take();

 private:
  const core::Context wake_;
  std::mutex mu_;
  std::optional<SchedulerResponse> response_;  // guarded by mu_
};

struct SchedulerCommand {
  SchedulerCommandKind kind = SchedulerCommandKind::kBusy;
  std::optional<core::Context> ctx;  // background when absent
  std::shared_ptr<ReplySlot> reply;  // absent for run-finished
  SubmitRequest request;
  std::string id;
  ResultKind result_kind;
  JobMutation mutation;
  std::optional<core::Error> run_err;
};

// A sender's wait for its reply, for the scheduler's end, or for the end of its context.
class PendingReply {
 public:
  PendingReply(const core::Context& ctx, core::OneShot& done);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  const std::shared_ptr<ReplySlot>& slot() const { return slot_; }
  // The reply; kErrModuleClosed once the scheduler has ended; the context's error.
  core::Result<SchedulerResponse> Wait();

 private:
  const core::Context ctx_;
  const core::Context wake_;  // ends on the first of the three
  core::OneShot& done_;
  core::OneShot::CallbackId done_watch_;
  std::shared_ptr<ReplySlot> slot_;
};

enum class SendOutcome { kAccepted, kClosed, kCancelled };

class CommandQueue {
 public:
  explicit CommandQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits for room, for `done`, or for the end of `ctx`, whichever comes first.
  SendOutcome Send(SchedulerCommand command, const core::Context& ctx, core::OneShot& done);
  // Waits for the next command (the scheduler task is the only receiver).
  SchedulerCommand Receive();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<SchedulerCommand> items_;          // guarded by mu_
  std::vector<core::Context> blocked_senders_;  // guarded by mu_; woken when room appears
};

// Waits without a deadline, in bounded steps, until `signal` is set.
void WaitUntilSet(const core::OneShot& signal);

}  // namespace velmdoc::pdftranslator
