// The scheduler: the one owner of job state. Every method runs on the module's sequence, so
// nothing here is locked. It runs at most one job at a time (oldest first) and writes every
// change to disk before it records it in the index and announces it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/sequence.h"
#include "core/signal.h"
#include "pdftranslator/job_index.h"
#include "pdftranslator/runner.h"
#include "pdftranslator/store.h"
#include "pdftranslator/subscriptions.h"

namespace velmdoc::pdftranslator {

class Scheduler {
 public:
  // `sequence` runs every method; the runner's reports come back through it.
  Scheduler(core::Sequence& sequence, std::shared_ptr<Store> store,
            std::shared_ptr<FullPipelineWorker> worker, CredentialsSource credentials,
            std::shared_ptr<SubscriptionHub> subscriptions, std::shared_ptr<JobIndex> index);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  [[nodiscard]] core::Status Start();
  [[nodiscard]] core::Result<Job> Submit(const core::Context& ctx, const SubmitRequest& request);
  [[nodiscard]] core::Status Cancel(const core::Context& ctx, const std::string& id);
  // Resume (from "cancelled") and retry (from "failed").
  [[nodiscard]] core::Status Requeue(const core::Context& ctx, const std::string& id, Status from);
  [[nodiscard]] core::Status Delete(const core::Context& ctx, const std::string& id);
  [[nodiscard]] core::Result<std::string> ResultPath(const core::Context& ctx,
                                                     const std::string& id, ResultKind kind);
  // A job the index does not hold, straight from the store.
  [[nodiscard]] core::Result<Job> Get(const core::Context& ctx, const std::string& id) {
    return store_->Get(ctx, id);
  }
  // Loads the index from the store when nothing has loaded it yet.
  [[nodiscard]] core::Status EnsureIndexed(const core::Context& ctx);
  bool Busy() const { return active_.has_value(); }
  // Writes the index file when the index changed since it was last written.
  void PersistIndex();
  // Set once start-up has checked the jobs it took from the index file unread (at once when it
  // took none), or gave the check up to close.
  const core::OneShot& checked() const { return checked_; }
  // A listing was taken: start-up's check may begin (any thread).
  void ListingTaken() { check_go_.Set(); }

  // Stops the active run (left "queued", or "cancelled" when it was being cancelled); `done`
  // is set once no run is left.
  void BeginClose();
  const core::OneShot& done() const { return done_; }
  // Set on the first operational failure: from then on nothing new runs.
  const core::OneShot& halted() const { return halted_signal_; }
  // Every operational failure recorded, or nothing. Read after the sequence has stopped.
  std::optional<core::Error> CloseError() const;

 private:
  // The job being run, with the two ways to stop it.
  struct ActiveRun {
    std::string id;
    core::Context ctx;
    std::shared_ptr<core::OneShot> cancel_requested;
    bool cancel_signaled = false;

    void RequestCancel(bool stop_stage);
    void RequestClose();
  };

  // Compares the jobs start-up took from the index file with their job.json on a thread of its
  // own, without the store's lock, so no call waits for it; what it finds is taken in on the
  // sequence (FinishCheck). Not at a lower priority: the process's memory map lock, held across
  // a page fault, would make every thread wait for it.
  void StartCheck();
  void FinishCheck(core::Result<IndexDrift> scan);
  void TakeDrift(const IndexDrift& scan);
  bool StillUnchecked(const std::string& id) const;
  // Announces the jobs start-up reconciliation rewrote and fails those it could not read.
  core::Status TakeReconciled(const ReconciledJobs& reconciled,
                              const std::vector<std::string>& touched);
  core::Result<Job> Mutate(const std::string& id, const JobMutation& mutation);
  void FinishRun(const std::string& id, const std::optional<core::Error>& run_err);
  // Stores the job's end state after its run and schedules the next job.
  void SettleRun(const std::string& id, const std::optional<core::Error>& run_err);
  core::Status ScheduleNext();
  core::Result<bool> StillListedAsQueued(const std::string& id);
  // A job whose artifacts cannot be read cannot go on; one that already ended keeps its record.
  core::Status FailUnreadable(Job job, const core::Error& err);
  void StartRun(const std::string& id);
  // How a save must survive a crash: kRevertible only where a restart would undo it anyway.
  enum class Persist { kDurable, kRevertible };
  // Writes the job when it changed anything, records it and announces it; the stored job.
  core::Result<Job> SaveAndPublish(const Job& job, Persist persist = Persist::kDurable);
  void Record(const Job& job);
  core::Error RecordOperationalError(std::string_view context, const core::Error& err);
  core::Error OperationalErr() const;

  core::Sequence& sequence_;
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<SubscriptionHub> subscriptions_;
  const std::shared_ptr<JobIndex> index_;
  PipelineRunner runner_;

  bool started_ = false;
  bool closing_ = false;
  bool halted_ = false;
  bool index_dirty_ = false;  // the index file is behind the index
  // Taken from the index file unread; null once checked. Shared with the check thread.
  std::shared_ptr<const UncheckedJobs> unchecked_;
  std::unordered_set<std::string> recorded_since_;  // unchecked jobs written since start-up
  core::Context check_ctx_ = core::Context::WithCancel(core::Context::Background());
  std::thread check_task_;
  core::OneShot check_go_;  // set by the first listing, the first change, or closing
  core::OneShot checked_;
  std::optional<ActiveRun> active_;
  std::thread run_task_;
  std::vector<core::Error> failures_;  // every operational failure so far
  core::OneShot done_;
  core::OneShot halted_signal_;
};

}  // namespace velmdoc::pdftranslator
