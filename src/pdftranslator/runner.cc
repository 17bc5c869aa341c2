/*
 * Decides when a run must stop, applies progress reports to a job, and starts the pipeline for a
 * job the scheduler has marked "analyzing". PipelineRunner::Run resolves the job directory, checks
 * for cancellation, loads the job and checks its status before handing it to RunFullPipeline.
 */
#include "pdftranslator/runner.h"

#include <algorithm>
#include <utility>

#include "core/gofmt.h"

namespace velmdoc::pdftranslator {

std::optional<core::Error> RunCancellation(const core::Context& ctx,
                                           const core::OneShot& cancel_requested) {
  auto cause = ctx.Cause();
  // A close cause is checked before a user cancel, so a close wins; any other end of ctx is then
  // treated as a close.
  if (cause && cause->Is(kErrRunStoppedForClose)) return *cause;
  if (cancel_requested.IsSet()) return core::Error(kErrRunCancelled);
  if (cause) return core::Error(kErrRunStoppedForClose);
  return std::nullopt;
}

core::Status ApplyProgress(Job& job, const Progress& report) {
  // Inactive jobs ignore reports. The detail is always replaced, even by an empty one, while a
  // stored percent of 40 stays 40 when a report says 30.
  if (!IsActive(job.Status)) return core::Ok();
  if (!report.Stage.empty()) job.Progress.Stage = report.Stage;
  job.Progress.Detail = report.Detail;
  job.Progress.Percent = std::max(job.Progress.Percent, report.Percent);
  // A "cancelling" job keeps its status; a stage that is not a run stage moves nothing.
  if (job.Status == Status::kCancelling) return core::Ok();
  auto stage = ParseStatus(report.Stage);
  // Only a stage that parses as a running status moves the job.
  if (stage && IsRunning(*stage)) return Transition(job, *stage);
  return core::Ok();
}

PipelineRunner::PipelineRunner(std::shared_ptr<Store> store,
                               std::shared_ptr<FullPipelineWorker> worker,
                               CredentialsSource credentials, RunnerMutateFunc mutate)
    : store_(std::move(store)),
      worker_(std::move(worker)),
      credentials_(std::move(credentials)),
      mutate_(std::move(mutate)) {}

core::Status PipelineRunner::Run(const core::Context& ctx, core::OneShot& cancel_requested,
                                 const std::string& id) {
  // Store calls use a background context, so whether to stop is decided only by the
  // RunCancellation check.
  const auto background = core::Context::Background();
  std::string job_dir = TRY(store_->JobDir(background, id));
  if (auto stop = RunCancellation(ctx, cancel_requested)) return core::Fail(*stop);
  Job job = TRY(store_->Get(background, id));
  // Any other status means the job changed after the scheduler marked it, so the run stops without
  // doing any work.
  if (job.Status != Status::kAnalyzing) {
    return core::Fail(
        core::Errorf("pdftranslator: expected analyzing job, got %s", StatusName(job.Status)));
  }
  // Every worker of this system runs the whole pipeline in one call.
  return RunFullPipeline(ctx, cancel_requested, job, job_dir);
}

}  // namespace velmdoc::pdftranslator
