#include "pdftranslator/scheduler.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/files.h"
#include "core/gofmt.h"

namespace velmdoc::pdftranslator {

namespace {

constexpr char kStoppingDetail[] = "正在停止，等待引擎清理；完成后才能重试";

bool IsRunning(std::string_view status) {
  return status == kStatusAnalyzing || status == kStatusTranslating || status == kStatusRendering;
}

core::Context Background() { return core::Context::Background(); }

core::Error NotAllowed(std::string_view format, std::string_view arg) {
  return core::Errorf(format, core::Error(kErrOperationNotAllowed), arg);
}

}  // namespace

SchedulerShared::SchedulerShared(std::shared_ptr<Store> job_store)
    : store(std::move(job_store)),
      error_events(std::make_shared<core::BoundedQueue<core::Error>>(kErrorEventsCapacity)),
      subscriptions(std::make_shared<SubscriptionHub>()) {}

core::Result<Job> MutateFromRunner(SchedulerShared& shared, const std::string& id,
                                   JobMutation mutation) {
  const auto background = Background();
  PendingReply pending(background, shared.done);
  SchedulerCommand command;
  command.kind = SchedulerCommandKind::kMutate;
  command.reply = pending.slot();
  command.id = id;
  command.mutation = std::move(mutation);
  if (shared.commands.Send(std::move(command), background, shared.done) != SendOutcome::kAccepted) {
    return core::Fail(kErrModuleClosed);
  }
  auto response = TRY(pending.Wait());
  if (response.err) return core::Fail(*response.err);
  return std::move(response.job);
}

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

Scheduler::Scheduler(std::shared_ptr<SchedulerShared> shared,
                     std::shared_ptr<FullPipelineWorker> worker,
                     std::shared_ptr<Translator> translator)
    : shared_(shared),
      runner_(shared->store, std::move(worker), std::move(translator),
              [shared](const std::string& id, JobMutation mutation) {
                return MutateFromRunner(*shared, id, std::move(mutation));
              }) {}

Scheduler::~Scheduler() {
  if (run_task_.joinable()) run_task_.join();
}

void Scheduler::Run() {
  for (;;) {
    SchedulerCommand command = shared_->commands.Receive();
    SchedulerResponse response = Handle(command);
    if (command.reply) command.reply->Deliver(std::move(response));
    if (closing_ && !active_) break;
  }
  if (run_task_.joinable()) run_task_.join();
  shared_->subscriptions->StopAll();
  {
    std::lock_guard lock(shared_->result_mu);
    if (!failures_.empty()) shared_->close_err = OperationalErr();
  }
  shared_->error_events->Close();
  shared_->done.Set();
}

SchedulerResponse Scheduler::Handle(SchedulerCommand& command) {
  const core::Context ctx = command.ctx.value_or(Background());
  SchedulerResponse response;
  auto take = [&response](auto result) {
    if (!result) response.err = std::move(result).error();
  };
  switch (command.kind) {
    case SchedulerCommandKind::kStart:
      take(Start());
      break;
    case SchedulerCommandKind::kSubmit:
      response = Submit(ctx, command.request);
      break;
    case SchedulerCommandKind::kList:
      if (auto jobs = shared_->store->List(ctx)) {
        response.jobs = *std::move(jobs);
      } else {
        response.err = std::move(jobs).error();
      }
      break;
    case SchedulerCommandKind::kGet:
      if (auto job = shared_->store->Get(ctx, command.id)) {
        response.job = *std::move(job);
      } else {
        response.err = std::move(job).error();
      }
      break;
    case SchedulerCommandKind::kCancel:
      take(Cancel(ctx, command.id));
      break;
    case SchedulerCommandKind::kResume:
      take(Requeue(ctx, command.id, kStatusCancelled));
      break;
    case SchedulerCommandKind::kRetry:
      take(Requeue(ctx, command.id, kStatusFailed));
      break;
    case SchedulerCommandKind::kDelete:
      take(Delete(ctx, command.id));
      break;
    case SchedulerCommandKind::kResultPath:
      if (auto path = ResultPath(ctx, command.id, command.result_kind)) {
        response.path = *std::move(path);
      } else {
        response.err = std::move(path).error();
      }
      break;
    case SchedulerCommandKind::kMutate:
      if (auto job = Mutate(command.id, command.mutation)) {
        response.job = *std::move(job);
      } else {
        response.err = std::move(job).error();
      }
      break;
    case SchedulerCommandKind::kRunFinished:
      FinishRun(command.id, command.run_err);
      break;
    case SchedulerCommandKind::kBusy:
      response.busy = active_.has_value();
      break;
    case SchedulerCommandKind::kClose:
      Close();
      break;
    default:
      response.err = core::Error("pdftranslator: unknown scheduler command");
      break;
  }
  return response;
}

// Failures here use the background context on purpose: a caller giving up must not be able
// to halt scheduling for the rest of the process's life.
core::Status Scheduler::Start() {
  if (halted_) return core::Fail(OperationalErr());
  if (started_) return core::Ok();
  const auto background = Background();
  auto jobs = shared_->store->List(background);
  if (!jobs) return core::Fail(RecordOperationalError("list jobs during start", jobs.error()));
  if (auto reconciled = shared_->store->Reconcile(background); !reconciled) {
    return core::Fail(RecordOperationalError("reconcile jobs during start", reconciled.error()));
  }
  std::set<std::string> requeued;
  for (const auto& job : *jobs) {
    if (IsRunning(job.Status) || job.Status == kStatusCancelling) requeued.insert(job.ID());
  }
  if (!requeued.empty()) {
    jobs = shared_->store->List(background);
    if (!jobs) return core::Fail(RecordOperationalError("load reconciled jobs", jobs.error()));
    for (const auto& job : *jobs) {
      if (requeued.contains(job.ID())) Publish(job);
    }
  }
  queued_.Reset(*jobs);
  started_ = true;
  if (auto scheduled = ScheduleNext(); !scheduled) {
    return core::Fail(RecordOperationalError("schedule first job", scheduled.error()));
  }
  return core::Ok();
}

SchedulerResponse Scheduler::Submit(const core::Context& ctx, const SubmitRequest& request) {
  SchedulerResponse response;
  auto job = shared_->store->Create(ctx, request);
  if (!job) {
    response.err = std::move(job).error();
    return response;
  }
  queued_.Update(*job);
  Publish(*job);
  response.job = *std::move(job);
  // A halted scheduler still creates the job, and says why it will not run.
  if (started_ || halted_) {
    if (auto scheduled = ScheduleNext(); !scheduled) {
      response.err = RecordOperationalError("schedule submitted job", scheduled.error());
    }
  }
  return response;
}

core::Status Scheduler::Cancel(const core::Context& ctx, const std::string& id) {
  Job job = TRY(shared_->store->Get(ctx, id));
  const Status status = job.Status;
  if (status == kStatusQueued) {
    job.Status = std::string(kStatusCancelling);
    job.Progress.Detail = kStoppingDetail;
    auto cancelling = SaveAndPublish(job);
    if (!cancelling) {
      return core::Fail(
          RecordOperationalError("persist cancelling queued job", cancelling.error()));
    }
    cancelling->Status = std::string(kStatusCancelled);
    if (auto cancelled = SaveAndPublish(*cancelling); !cancelled) {
      return core::Fail(RecordOperationalError("persist cancelled queued job", cancelled.error()));
    }
    return core::Ok();
  }
  if (IsRunning(status)) {
    job.Status = std::string(kStatusCancelling);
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
    active_->RequestCancel(status != kStatusTranslating);
    return core::Ok();
  }
  if (status == kStatusCancelling || status == kStatusCancelled) return core::Ok();
  return core::Fail(NotAllowed("%w: cannot cancel %s job", status));
}

core::Status Scheduler::Requeue(const core::Context& ctx, const std::string& id,
                                std::string_view from) {
  Job job = TRY(shared_->store->Get(ctx, id));
  if (job.Status != from || !TransitionAllowed(from, kStatusQueued)) {
    return core::Fail(NotAllowed("%w: cannot queue %s job", job.Status));
  }
  job.Status = std::string(kStatusQueued);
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
  Job job = TRY(shared_->store->Get(ctx, id));
  const bool deletable = job.Status == kStatusQueued || job.Status == kStatusFailed ||
                         job.Status == kStatusCancelled || job.Status == kStatusCompleted;
  if (!deletable || (active_ && active_->id == id)) {
    return core::Fail(NotAllowed("%w: cannot delete %s job", job.Status));
  }
  if (auto deleted = shared_->store->Delete(Background(), id); !deleted) {
    return core::Fail(RecordOperationalError("delete job", deleted.error()));
  }
  queued_.Erase(id);
  return core::Ok();
}

core::Result<std::string> Scheduler::ResultPath(const core::Context& ctx, const std::string& id,
                                                const ResultKind& kind) {
  Job job = TRY(shared_->store->Get(ctx, id));
  if (job.Status != kStatusCompleted) return core::Fail(kErrResultUnavailable);
  auto stored = job.OutputPaths.find(kind);
  if (stored == job.OutputPaths.end() || stored->second.empty()) {
    return core::Fail(kErrResultUnavailable);
  }
  if (kind != kResultBilingual && kind != kResultTranslated) {
    return core::Fail(kErrResultUnavailable);
  }
  std::string job_dir = TRY(shared_->store->JobDir(ctx, id));
  std::string expected = core::JoinPath(job_dir, *ResultFileName(kind));
  if (core::CleanPath(stored->second) != expected || !core::IsRegularFile(expected)) {
    return core::Fail(kErrResultUnavailable);
  }
  return stored->second;
}

core::Result<Job> Scheduler::Mutate(const std::string& id, const JobMutation& mutation) {
  Job job = TRY(shared_->store->Get(Background(), id));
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

  auto job = shared_->store->Get(Background(), id);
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
    if (job->Status == kStatusCancelling) {
      job->Status = std::string(kStatusCancelled);
      failure_context = "persist cancelled terminal state";
    } else if (closing_ || run_err->Is(kErrRunStoppedForClose)) {
      job->Status = std::string(kStatusQueued);
      job->Progress.Stage = std::string(kStageQueued);
      failure_context = "persist resumable close state";
    } else {
      job->Status = std::string(kStatusFailed);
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

void Scheduler::Close() {
  closing_ = true;
  if (active_) active_->RequestClose();
}

core::Status Scheduler::ScheduleNext() {
  if (halted_) return core::Fail(OperationalErr());
  if (!started_ || closing_ || active_) return core::Ok();
  const auto background = Background();
  for (;;) {
    auto next = queued_.First();
    if (!next) return core::Ok();
    auto job = shared_->store->ReconcileJob(background, *next);
    if (!job) {
      // The index stands in for a fresh listing; a job such a listing would leave out is
      // skipped just the same. Any other failure stops scheduling.
      if (TRY(StillListedAsQueued(*next))) return core::Fail(job.error());
      continue;
    }
    if (job->Status != kStatusQueued) {
      queued_.Update(*job);
      continue;
    }
    job->Status = std::string(kStatusAnalyzing);
    job->Progress.Stage = std::string(kStageAnalyzing);
    job->Progress.Percent = 0;
    job->Error.reset();
    if (job->StartedAt.IsZero()) job->StartedAt = core::Time::Now();
    TRY(SaveAndPublish(*job));
    StartRun(*next);
    return core::Ok();
  }
}

core::Result<bool> Scheduler::StillListedAsQueued(const std::string& id) {
  auto jobs = TRY(shared_->store->List(Background()));
  queued_.Reset(jobs);
  return queued_.Contains(id);
}

void Scheduler::StartRun(const std::string& id) {
  if (run_task_.joinable()) run_task_.join();
  active_ = ActiveRun{.id = id,
                      .ctx = core::Context::WithCancel(Background()),
                      .cancel_requested = std::make_shared<core::OneShot>()};
  run_task_ = std::thread([this, shared = shared_, ctx = active_->ctx,
                           cancel_requested = active_->cancel_requested, id] {
    auto result = runner_.Run(ctx, *cancel_requested, id);
    SchedulerCommand finished;
    finished.kind = SchedulerCommandKind::kRunFinished;
    finished.id = id;
    if (!result) finished.run_err = std::move(result).error();
    // The scheduler ends only after this report, so it is always accepted.
    shared->commands.Send(std::move(finished), Background(), shared->done);
  });
}

core::Result<Job> Scheduler::SaveAndPublish(const Job& job) {
  const auto background = Background();
  TRY(shared_->store->Save(background, job));
  Job stored = TRY(shared_->store->Get(background, job.ID()));
  queued_.Update(stored);
  Publish(stored);
  return stored;
}

void Scheduler::Publish(const Job& job) { shared_->subscriptions->Publish(job); }

core::Error Scheduler::RecordOperationalError(std::string_view context, const core::Error& err) {
  if (err.Is(kErrSchedulerOperationalFailure)) return err;
  core::Error failure =
      core::Errorf("%w: %s: %w", core::Error(kErrSchedulerOperationalFailure), context, err);
  failures_.push_back(failure);
  halted_ = true;
  shared_->error_events->PushDropOldest(failure);
  return failure;
}

core::Error Scheduler::OperationalErr() const {
  if (failures_.size() == 1) return failures_.front();
  return core::Error::Join(failures_);
}

}  // namespace velmdoc::pdftranslator
