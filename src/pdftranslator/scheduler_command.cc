/*
 * Blocking handoff between callers and the scheduler. A CommandQueue holds a bounded list of
 * commands. A sender that finds the list full registers a wake context and blocks until a Receive,
 * its own context, or the done signal wakes it, then tries again. PendingReply waits for one
 * response in a ReplySlot, and is woken by delivery, its context, or done.
 */
#include "pdftranslator/scheduler_command.h"

#include <chrono>
#include <utility>

namespace velmdoc::pdftranslator {

void WaitUntilSet(const core::OneShot& signal) {
  // WaitFor returns true once the signal is set; the hour only bounds each wait.
  while (!signal.WaitFor(std::chrono::hours(1))) {
  }
}

void ReplySlot::Deliver(SchedulerResponse response) {
  {
    std::lock_guard lock(mu_);
    // The response is stored before the wake, so the woken waiter finds it in Take.
    response_ = std::move(response);
  }
  wake_.Cancel();
}

std::optional<SchedulerResponse> ReplySlot::Take() {
  std::lock_guard lock(mu_);
  // Empties the slot, so a second Take returns nothing.
  return std::exchange(response_, std::nullopt);
}

PendingReply::PendingReply(const core::Context& ctx, core::OneShot& done)
    : ctx_(ctx),
      wake_(core::Context::WithCancel(ctx)),
      done_(done),
      slot_(std::make_shared<ReplySlot>(wake_)) {
  done_watch_ = done_.OnSet([wake = wake_] { wake.Cancel(); });
}

PendingReply::~PendingReply() {
  done_.RemoveCallback(done_watch_);
  wake_.Cancel();
}

core::Result<SchedulerResponse> PendingReply::Wait() {
  WaitUntilSet(wake_.Done());
  // A delivered response wins even when done or the context fired too.
  if (auto response = slot_->Take()) return *std::move(response);
  if (done_.IsSet()) return core::Fail(kErrModuleClosed);
  // Falls back to kErrCanceled when the context reports no error.
  return core::Fail(ctx_.Err().value_or(core::Error(core::kErrCanceled)));
}

SendOutcome CommandQueue::Send(SchedulerCommand command, const core::Context& ctx,
                               core::OneShot& done) {
  for (;;) {
    if (done.IsSet()) return SendOutcome::kClosed;
    if (ctx.IsDone()) return SendOutcome::kCancelled;
    auto wake = core::Context::WithCancel(ctx);
    {
      std::lock_guard lock(mu_);
      if (items_.size() < capacity_) {
        items_.push_back(std::move(command));
        ready_.notify_one();
        return SendOutcome::kAccepted;
      }
      // The sender's wake context is cancelled by the next Receive, which frees a place.
      blocked_senders_.push_back(wake);
    }
    auto watch = done.OnSet([wake] { wake.Cancel(); });
    // Waits outside the lock, then loops to recheck done, the context and the capacity.
    WaitUntilSet(wake.Done());
    done.RemoveCallback(watch);
  }
}

SchedulerCommand CommandQueue::Receive() {
  std::vector<core::Context> senders;
  SchedulerCommand command;
  {
    std::unique_lock lock(mu_);
    while (items_.empty()) ready_.wait_for(lock, std::chrono::hours(1));
    command = std::move(items_.front());
    items_.pop_front();
    // Every blocked sender is woken after one receive; they race for the freed place, and the
    // losers register again.
    senders.swap(blocked_senders_);
  }
  for (const auto& sender : senders) sender.Cancel();
  return command;
}

}  // namespace velmdoc::pdftranslator
