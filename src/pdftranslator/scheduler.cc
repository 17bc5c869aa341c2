#include "pdftranslator/scheduler.h"

#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>

#include "core/files.h"
#include "core/gofmt.h"

namespace velmdoc::pdftranslator {

namespace {

constexpr char kStoppingDetail[] = "正在停止，等待引擎清理；完成后才能重试";
constexpr char kPreparingDocument[] = "正在准备文档";
// Start-up's check waits for the first listing or change so as not to slow the first answers,
// but no longer than this when neither comes.
constexpr auto kCheckAtLatest = std::chrono::milliseconds(500);

core::Context Background() { return core::Context::Background(); }

core::Error NotAllowed(std::string_view format, Status status) {
  return core::Errorf(format, core::Error(kErrOperationNotAllowed), StatusName(status));
}

}  // namespace

void Scheduler::ActiveRun::RequestCancel(bool stop_stage) {
  if (stop_stage) ctx.Cancel(core::Error(kErrRunCancelled));
  if (!cancel_signaled) {
    cancel_signaled = true;
    cancel_requested->Set();
  }
}

void Scheduler::ActiveRun::RequestClose() {
  // The cause goes first: the signal alone would let the run see a plain cancel.
  ctx.Cancel(core::Error(kErrRunStoppedForClose));
  if (!cancel_signaled) {
    cancel_signaled = true;
    cancel_requested->Set();
  }
}

Scheduler::Scheduler(core::Sequence& sequence, std::shared_ptr<Store> store,
                     std::shared_ptr<FullPipelineWorker> worker, CredentialsSource credentials,
                     std::shared_ptr<SubscriptionHub> subscriptions,
                     std::shared_ptr<JobIndex> index)
    : sequence_(sequence),
      store_(store),
      subscriptions_(std::move(subscriptions)),
      index_(std::move(index)),
      runner_(store, std::move(worker), std::move(credentials),
              [this](const std::string& id, JobMutation mutation) -> core::Result<Job> {
                // Runs on the run task; the sequence outlives every run (Close waits for it).
                auto applied = sequence_.Call<Job>(
                    Background(),
                    [this, id, mutation = std::move(mutation)] { return Mutate(id, mutation); });
                if (!applied && applied.error().Is(core::kErrSequenceStopped)) {
                  return core::Fail(kErrModuleClosed);
                }
                return applied;
              }) {}

Scheduler::~Scheduler() {
  check_ctx_.Cancel();
  check_go_.Set();
  if (check_task_.joinable()) check_task_.join();
  if (run_task_.joinable()) run_task_.join();
}

core::Status Scheduler::EnsureIndexed(const core::Context& ctx) {
  if (index_->loaded()) return core::Ok();
  index_->Reset(TRY(store_->List(ctx)));
  return core::Ok();
}

// Failures here use the background context on purpose: a caller giving up must not be able
// to halt scheduling for the rest of the process's life.
core::Status Scheduler::Start() {
  if (halted_) return core::Fail(OperationalErr());
  if (started_) return core::Ok();
  auto reconciled = store_->Reconcile(Background());
  if (!reconciled) {
    return core::Fail(RecordOperationalError("reconcile jobs during start", reconciled.error()));
  }
  // Only jobs the pass changed or could not read are announced, in list order.
  std::vector<std::string> touched;
  for (const ListedJob& job : reconciled->jobs) {
    if (reconciled->changed.contains(job.id) || reconciled->unreadable.contains(job.id)) {
      touched.push_back(job.id);
    }
  }
  index_->Reset(std::move(reconciled->jobs));
  if (!reconciled->unchecked.stamps.empty()) {
    unchecked_ = std::make_shared<const UncheckedJobs>(std::move(reconciled->unchecked));
  }
  TRY(TakeReconciled(*reconciled, touched));
  // Answers first: listings never wait for the check, and it waits for the first of them.
  if (unchecked_) {
    StartCheck();
  } else {
    checked_.Set();
  }
  if (reconciled->index_stale || !touched.empty()) index_dirty_ = true;
  started_ = true;
  if (auto scheduled = ScheduleNext(); !scheduled) {
    return core::Fail(RecordOperationalError("schedule first job", scheduled.error()));
  }
  return core::Ok();
}

core::Status Scheduler::TakeReconciled(const ReconciledJobs& reconciled,
                                       const std::vector<std::string>& touched) {
  for (const std::string& id : touched) {
    Job job = *index_->Find(id);
    if (reconciled.changed.contains(id)) Record(job);
    auto unreadable = reconciled.unreadable.find(id);
    if (unreadable == reconciled.unreadable.end()) continue;
    if (auto failed = FailUnreadable(job, unreadable->second); !failed) {
      return core::Fail(RecordOperationalError("persist unreadable job", failed.error()));
    }
  }
  return core::Ok();
}

void Scheduler::StartCheck() {
  check_task_ = std::thread([this, ctx = check_ctx_, unchecked = unchecked_] {
    check_go_.WaitFor(kCheckAtLatest);  // without a listing it begins anyway
    // No lock is shared with the sequence: with nothing known, every job outside `unchecked` is
    // named, and the sequence keeps those the index lacks.
    auto scan = store_->ScanIndexed(ctx, *unchecked, {});
    bool posted =
        sequence_.Post([this, scan = std::move(scan)]() mutable { FinishCheck(std::move(scan)); });
    // Refused only once the sequence stopped: closing gave the check up.
    if (!posted) checked_.Set();
  });
}

bool Scheduler::StillUnchecked(const std::string& id) const {
  return unchecked_ && unchecked_->stamps.contains(id) && !recorded_since_.contains(id);
}

void Scheduler::FinishCheck(core::Result<IndexDrift> scan) {
  // Closing keeps the jobs unchecked, so the index file is not written from them.
  if (unchecked_ && !closing_) {
    if (scan) {
      TakeDrift(*scan);
    } else {
      RecordOperationalError("check jobs behind the index", scan.error());
    }
  }
  checked_.Set();
}

void Scheduler::TakeDrift(const IndexDrift& scan) {
  // The scan ran beside the sequence: a job written since is current, and one created since
  // is no drift.
  IndexDrift drift;
  for (const std::string& id : scan.read) {
    if (StillUnchecked(id) || !index_->Contains(id)) drift.read.push_back(id);
  }
  for (const std::string& id : scan.gone) {
    if (StillUnchecked(id)) drift.gone.push_back(id);
  }
  auto read = store_->ReadDrift(Background(), drift);
  unchecked_.reset();
  recorded_since_.clear();
  if (!read) {
    RecordOperationalError("check jobs behind the index", read.error());
    return;
  }
  index_dirty_ |= !read->gone.empty();
  for (const std::string& id : read->gone) index_->Erase(id);
  // Every job read that differs from what start-up took is announced, as start-up announces
  // the jobs it changed.
  std::vector<std::string> touched;
  for (const ListedJob& listed : read->jobs) {
    auto recorded = index_->Find(listed.id);
    bool differs = !recorded || EncodeJob(*recorded) != listed.encoded;
    if (differs) {
      auto job = DecodeJob(listed.encoded);
      if (!job) std::abort();  // read from disk and decoded just now
      index_->Put(*job);
      read->changed.insert(listed.id);
    }
    if (differs || read->unreadable.contains(listed.id)) touched.push_back(listed.id);
  }
  if (!TakeReconciled(*read, touched)) return;
  if (auto scheduled = ScheduleNext(); !scheduled) {
    RecordOperationalError("schedule next job", scheduled.error());
  }
}

core::Result<Job> Scheduler::Submit(const core::Context& ctx, const SubmitRequest& request) {
  Job job = TRY(store_->Create(ctx, request));
  Record(job);
  // A halted scheduler still creates the job, and says why it will not run.
  if (started_ || halted_) {
    if (auto scheduled = ScheduleNext(); !scheduled) {
      return core::Fail(RecordOperationalError("schedule submitted job", scheduled.error()));
    }
  }
  return job;
}

core::Status Scheduler::Cancel(const core::Context& ctx, const std::string& id) {
  Job job = TRY(store_->Get(ctx, id));
  const Status status = job.Status;
  if (status == Status::kQueued) {
    TRY(Transition(job, Status::kCancelling));
    job.Progress.Detail = kStoppingDetail;
    auto cancelling = SaveAndPublish(job);
    if (!cancelling) {
      return core::Fail(
          RecordOperationalError("persist cancelling queued job", cancelling.error()));
    }
    TRY(Transition(*cancelling, Status::kCancelled));
    if (auto cancelled = SaveAndPublish(*cancelling); !cancelled) {
      return core::Fail(RecordOperationalError("persist cancelled queued job", cancelled.error()));
    }
    return core::Ok();
  }
  if (IsRunning(status)) {
    TRY(Transition(job, Status::kCancelling));
    job.Progress.Detail = kStoppingDetail;
    if (auto saved = SaveAndPublish(job); !saved) {
      return core::Fail(RecordOperationalError("persist active cancellation", saved.error()));
    }
    if (!active_ || active_->id != id) {
      return core::Fail(
          core::Errorf("%w: job %q is not active", core::Error(kErrOperationNotAllowed), id));
    }
    // While translating the runner turns the request into cancelling the engine call; in the
    // other stages the whole stage stops at once.
    active_->RequestCancel(status != Status::kTranslating);
    return core::Ok();
  }
  if (status == Status::kCancelling || status == Status::kCancelled) return core::Ok();
  return core::Fail(NotAllowed("%w: cannot cancel %s job", status));
}

core::Status Scheduler::Requeue(const core::Context& ctx, const std::string& id, Status from) {
  Job job = TRY(store_->Get(ctx, id));
  if (job.Status != from || !Transition(job, Status::kQueued)) {
    return core::Fail(NotAllowed("%w: cannot queue %s job", job.Status));
  }
  job.Progress = Progress{};
  job.Progress.Stage = std::string(kStageQueued);
  job.StartedAt = core::Time{};
  job.CompletedAt = core::Time{};
  job.Error.reset();
  if (auto saved = SaveAndPublish(job); !saved) {
    return core::Fail(RecordOperationalError("persist requeued job", saved.error()));
  }
  if (started_) {
    if (auto scheduled = ScheduleNext(); !scheduled) {
      return core::Fail(RecordOperationalError("schedule requeued job", scheduled.error()));
    }
  }
  return core::Ok();
}

core::Status Scheduler::Delete(const core::Context& ctx, const std::string& id) {
  Job job = TRY(store_->Get(ctx, id));
  if (IsActive(job.Status) || (active_ && active_->id == id)) {
    return core::Fail(NotAllowed("%w: cannot delete %s job", job.Status));
  }
  if (auto deleted = store_->Delete(Background(), id); !deleted) {
    return core::Fail(RecordOperationalError("delete job", deleted.error()));
  }
  index_->Erase(id);
  index_dirty_ = true;
  if (unchecked_) recorded_since_.insert(id);
  return core::Ok();
}

core::Result<std::string> Scheduler::ResultPath(const core::Context& ctx, const std::string& id,
                                                ResultKind kind) {
  Job job = TRY(store_->Get(ctx, id));
  if (job.Status != Status::kCompleted) return core::Fail(kErrResultUnavailable);
  auto stored = job.OutputPaths.find(kind);
  if (stored == job.OutputPaths.end() || stored->second.empty()) {
    return core::Fail(kErrResultUnavailable);
  }
  std::string job_dir = TRY(store_->JobDir(ctx, id));
  std::string expected = core::JoinPath(job_dir, std::string(ResultFileName(kind)));
  if (core::CleanPath(stored->second) != expected || !core::IsRegularFile(expected)) {
    return core::Fail(kErrResultUnavailable);
  }
  return stored->second;
}

core::Result<Job> Scheduler::Mutate(const std::string& id, const JobMutation& mutation) {
  Job job = TRY(store_->Get(Background(), id));
  TRY(mutation(job));
  auto saved = SaveAndPublish(job);
  if (!saved) {
    return core::Fail(
        core::Errorf("%w: %w", core::Error(kErrManifestPersistenceFailure), saved.error()));
  }
  return saved;
}

void Scheduler::FinishRun(const std::string& id, const std::optional<core::Error>& run_err) {
  if (!active_ || active_->id != id) return;
  active_->ctx.Cancel();
  active_.reset();
  if (run_task_.joinable()) run_task_.join();
  SettleRun(id, run_err);
  if (closing_) done_.Set();
}

void Scheduler::SettleRun(const std::string& id, const std::optional<core::Error>& run_err) {
  auto job = store_->Get(Background(), id);
  if (!job) {
    RecordOperationalError("load finished job", job.error());
    return;
  }
  if (run_err) {
    if (run_err->Is(kErrManifestPersistenceFailure)) {
      RecordOperationalError("persist runner checkpoint", *run_err);
      return;
    }
    std::string_view failure_context;
    if (job->Status == Status::kCancelling) {
      core::IgnoreError(Transition(*job, Status::kCancelled), "cancelling may always end");
      failure_context = "persist cancelled terminal state";
    } else if (closing_ || run_err->Is(kErrRunStoppedForClose)) {
      core::IgnoreError(Transition(*job, Status::kQueued), "a run may always be put back");
      job->Progress.Stage = std::string(kStageQueued);
      failure_context = "persist resumable close state";
    } else {
      core::IgnoreError(Transition(*job, Status::kFailed), "a run may always fail");
      job->Error = PublicJobError(*run_err);
      failure_context = "persist failed terminal state";
    }
    if (auto saved = SaveAndPublish(*job); !saved) {
      RecordOperationalError(failure_context, saved.error());
    }
  }
  if (closing_ || halted_) return;
  if (auto scheduled = ScheduleNext(); !scheduled) {
    RecordOperationalError("schedule next job", scheduled.error());
  }
}

void Scheduler::BeginClose() {
  closing_ = true;
  check_ctx_.Cancel();
  check_go_.Set();
  if (active_) {
    active_->RequestClose();
    return;
  }
  done_.Set();
}

std::optional<core::Error> Scheduler::CloseError() const {
  if (failures_.empty()) return std::nullopt;
  return OperationalErr();
}

core::Status Scheduler::ScheduleNext() {
  if (halted_) return core::Fail(OperationalErr());
  if (!started_ || closing_ || active_) return core::Ok();
  for (;;) {
    auto next = index_->FirstQueued();
    if (!next) return core::Ok();
    auto job = store_->ReconcileJob(Background(), *next);
    if (!job) {
      // The index stands in for a fresh listing; a job such a listing would leave out is
      // skipped just the same. A listed one has artifacts that cannot be read: it fails.
      if (TRY(StillListedAsQueued(*next))) TRY(FailUnreadable(*index_->Find(*next), job.error()));
      continue;
    }
    if (job->Status != Status::kQueued) {
      Record(*job);
      continue;
    }
    TRY(Transition(*job, Status::kAnalyzing));
    job->Progress.Stage = std::string(kStageAnalyzing);
    job->Progress.Detail = kPreparingDocument;
    job->Progress.Percent = 0;
    job->Error.reset();
    if (job->StartedAt.IsZero()) job->StartedAt = core::Time::Now();
    // Start-up puts an interrupted run back in the queue: losing this write loses nothing.
    TRY(SaveAndPublish(*job, Persist::kRevertible));
    StartRun(*next);
    return core::Ok();
  }
}

core::Status Scheduler::FailUnreadable(Job job, const core::Error& err) {
  if (IsTerminal(job.Status)) return core::Ok();
  TRY(Transition(job, Status::kFailed));
  job.Error = err.Is(kErrJobFileNotRegular)
                  ? PublicJobError(err)
                  : JobError{"artifacts_unreadable",
                             "PDF translation artifacts cannot be read: " + err.text(), false};
  TRY(SaveAndPublish(job));
  return core::Ok();
}

core::Result<bool> Scheduler::StillListedAsQueued(const std::string& id) {
  index_->Reset(TRY(store_->List(Background())));
  // Every job was just read: nothing is left to check.
  unchecked_.reset();
  recorded_since_.clear();
  return index_->IsQueued(id);
}

void Scheduler::StartRun(const std::string& id) {
  if (run_task_.joinable()) run_task_.join();
  active_ = ActiveRun{.id = id,
                      .ctx = core::Context::WithCancel(Background()),
                      .cancel_requested = std::make_shared<core::OneShot>()};
  run_task_ =
      std::thread([this, ctx = active_->ctx, cancel_requested = active_->cancel_requested, id] {
        auto result = runner_.Run(ctx, *cancel_requested, id);
        std::optional<core::Error> run_err;
        if (!result) run_err = std::move(result).error();
        // The sequence stops only after this report has run (Close waits for done_).
        bool posted = sequence_.Post([this, id, run_err] { FinishRun(id, run_err); });
        if (!posted) std::abort();
      });
}

core::Result<Job> Scheduler::SaveAndPublish(const Job& job, Persist persist) {
  // The stored record says the same: nothing to write, nothing to announce.
  if (!index_->Changes(job)) {
    if (auto recorded = index_->Find(job.ID())) return *recorded;
  }
  Job stored = TRY(persist == Persist::kRevertible ? store_->SaveRevertible(Background(), job)
                                                   : store_->Save(Background(), job));
  Record(stored);
  return stored;
}

void Scheduler::PersistIndex() {
  // An index never loaded holds only the jobs touched since: not worth a file. Unchecked jobs
  // would be recorded with the stamp of a job.json nobody compared them with.
  if (!index_dirty_ || !index_->loaded() || unchecked_) return;
  index_dirty_ = false;
  core::IgnoreError(store_->WriteIndex(Background(), index_->Listed()),
                    "the index file only saves reading: without it the next start reads the jobs");
}

void Scheduler::Record(const Job& job) {
  check_go_.Set();
  index_dirty_ = true;
  if (unchecked_) recorded_since_.insert(job.ID());
  index_->Put(job);
  subscriptions_->Publish(job);
}

core::Error Scheduler::RecordOperationalError(std::string_view context, const core::Error& err) {
  if (err.Is(kErrSchedulerOperationalFailure)) return err;
  core::Error failure =
      core::Errorf("%w: %s: %w", core::Error(kErrSchedulerOperationalFailure), context, err);
  failures_.push_back(failure);
  halted_ = true;
  halted_signal_.Set();
  return failure;
}

core::Error Scheduler::OperationalErr() const {
  if (failures_.size() == 1) return failures_.front();
  return core::Error::Join(failures_);
}

}  // namespace velmdoc::pdftranslator
