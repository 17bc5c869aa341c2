/*
 * Module is the entry point for job operations. It runs each operation on one sequence, where the
 * scheduler lives, and refuses new work once the closing flag under gate_ is set. Get and Listing
 * answer from the shared JobIndex without entering the sequence when the index already has the
 * data. Close sets the flag, asks the scheduler to wind down, waits for it to finish, stops the
 * sequence, saves the index and stops all subscriptions.
 */
#include "pdftranslator/module.h"

#include <chrono>
#include <utility>

#include "pdftranslator/scheduler.h"

namespace velmdoc::pdftranslator {

// The scheduler is given sequence_, subscriptions_ and index_; these are built before it because
// members are initialised in declaration order.
Module::Module(ModuleDeps deps)
    : subscriptions_(std::make_shared<SubscriptionHub>()),
      index_(std::make_shared<JobIndex>()),
      scheduler_(std::make_unique<Scheduler>(sequence_, std::move(deps.store),
                                             std::move(deps.worker), std::move(deps.credentials),
                                             subscriptions_, index_)) {}

// Any close error is discarded here.
Module::~Module() { core::IgnoreError(Close(), "a module going away has nobody left to tell"); }

bool Module::closing() const {
  std::lock_guard lock(gate_);
  return closing_;
}

template <typename T>
core::Result<T> Module::OnSequence(const core::Context& ctx, std::function<core::Result<T>()> fn) {
  // Checking the flag first avoids posting work while closing; a stopped sequence is reported the
  // same way, so callers see only one error for a closed module.
  if (closing()) return core::Fail(kErrModuleClosed);
  auto result = sequence_.Call<T>(ctx, std::move(fn));
  if (!result && result.error().Is(core::kErrSequenceStopped)) {
    return core::Fail(kErrModuleClosed);
  }
  return result;
}

core::Result<bool> Module::Busy(const core::Context& ctx) {
  return OnSequence<bool>(ctx, [this]() -> core::Result<bool> { return scheduler_->Busy(); });
}

core::Status Module::Cancel(const core::Context& ctx, const std::string& id) {
  return OnSequence<void>(ctx, [this, ctx, id] { return scheduler_->Cancel(ctx, id); });
}

core::Status Module::Delete(const core::Context& ctx, const std::string& id) {
  return OnSequence<void>(ctx, [this, ctx, id] { return scheduler_->Delete(ctx, id); });
}

core::Result<Job> Module::Get(const core::Context& ctx, const std::string& id) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  if (closing()) return core::Fail(kErrModuleClosed);
  // When the job is in the index, it is answered without entering the sequence.
  if (auto job = index_->Find(id)) return *job;
  // Not indexed: the store says why (unsafe, broken or missing).
  return OnSequence<Job>(ctx, [this, ctx, id]() -> core::Result<Job> {
    // The index is loaded on the sequence before a second lookup; if the job is still missing, the
    // scheduler's Get reports the store's reason.
    TRY(scheduler_->EnsureIndexed(ctx));
    if (auto job = index_->Find(id)) return *job;
    return scheduler_->Get(ctx, id);
  });
}

core::Result<std::shared_ptr<const JobListing>> Module::Listing(const core::Context& ctx) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  if (closing()) return core::Fail(kErrModuleClosed);
  // Only a listing taken before the index has loaded goes through the sequence; later ones read
  // the snapshot directly.
  if (!index_->loaded()) {
    TRY(OnSequence<void>(ctx, [this, ctx] { return scheduler_->EnsureIndexed(ctx); }));
  }
  auto snapshot = index_->Snapshot();
  scheduler_->ListingTaken();
  return snapshot;
}

core::Result<std::vector<Job>> Module::List(const core::Context& ctx) {
  // Listing is called only for its checks and its loading; the jobs are then read from the index
  // separately.
  TRY(Listing(ctx));
  return index_->Jobs();
}

core::Result<std::string> Module::ResultPath(const core::Context& ctx, const std::string& id,
                                             ResultKind kind) {
  return OnSequence<std::string>(
      ctx, [this, ctx, id, kind] { return scheduler_->ResultPath(ctx, id, kind); });
}

core::Status Module::Resume(const core::Context& ctx, const std::string& id) {
  // Resume and Retry differ only in the status they pass to Requeue: kCancelled here, kFailed for
  // Retry.
  return OnSequence<void>(
      ctx, [this, ctx, id] { return scheduler_->Requeue(ctx, id, Status::kCancelled); });
}

core::Status Module::Retry(const core::Context& ctx, const std::string& id) {
  return OnSequence<void>(
      ctx, [this, ctx, id] { return scheduler_->Requeue(ctx, id, Status::kFailed); });
}

core::Status Module::Start(const core::Context& ctx) {
  return OnSequence<void>(ctx, [this] { return scheduler_->Start(); });
}

core::Result<Job> Module::Submit(const core::Context& ctx, const SubmitRequest& request) {
  return OnSequence<Job>(ctx, [this, ctx, request] { return scheduler_->Submit(ctx, request); });
}

const core::OneShot& Module::Halted() const { return scheduler_->halted(); }

const core::OneShot& Module::IndexChecked() const { return scheduler_->checked(); }

Subscription Module::Subscribe(int buffer) {
  std::lock_guard lock(gate_);
  // After closing, a closed subscription is returned instead of registering a new one.
  if (closing_) return SubscriptionHub::Closed();
  return subscriptions_->Add(buffer);
}

core::Status Module::Close() {
  // Only one Close runs at a time; a later call skips the teardown and only reports the
  // scheduler's close error.
  std::lock_guard close_lock(close_mu_);
  {
    std::lock_guard lock(gate_);
    // The flag is set before anything is posted, so concurrent operations fail at once instead of
    // queuing behind the close.
    closing_ = true;
  }
  if (!closed_) {
    // Posted directly: the gate already refuses everyone else.
    bool posted = sequence_.Post([this] { scheduler_->BeginClose(); });
    // The scheduler ends only after the active run has reported back.
    while (posted && !scheduler_->done().WaitFor(std::chrono::hours(1))) {
    }
    sequence_.Stop();
    // The sequence has ended: the scheduler is ours. Saves the next start reading every job.
    scheduler_->PersistIndex();
    subscriptions_->StopAll();
    closed_ = true;
  }
  // Every Close, including repeats, returns whatever close error the scheduler holds.
  if (auto err = scheduler_->CloseError()) return core::Fail(*err);
  return core::Ok();
}

}  // namespace velmdoc::pdftranslator
