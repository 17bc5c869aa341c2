#include "pdftranslator/runner.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/gofmt.h"

namespace velmdoc::pdftranslator {

namespace {

std::mutex credentials_mu;
EngineCredentialsProvider& CredentialsProvider() {  // guarded by credentials_mu
  static EngineCredentialsProvider provider;
  return provider;
}

bool IsRunningStatus(std::string_view status) {
  return status == kStatusAnalyzing || status == kStatusTranslating || status == kStatusRendering;
}

}  // namespace

void SetEngineCredentialsProvider(EngineCredentialsProvider provider) {
  std::lock_guard lock(credentials_mu);
  CredentialsProvider() = std::move(provider);
}

EngineCredentials ResolveEngineCredentials() {
  EngineCredentialsProvider provider;
  {
    std::lock_guard lock(credentials_mu);
    provider = CredentialsProvider();
  }
  if (!provider) return {};
  auto credentials = provider();
  if (!credentials) return {};
  return *std::move(credentials);
}

std::optional<core::Error> RunCancellation(const core::Context& ctx,
                                           const core::OneShot& cancel_requested) {
  auto cause = ctx.Cause();
  if (cause && cause->Is(kErrRunStoppedForClose)) return *cause;
  if (cancel_requested.IsSet()) return core::Error(kErrRunCancelled);
  if (cause) return core::Error(kErrRunStoppedForClose);
  return std::nullopt;
}

core::Status ApplyProgress(Job& job, const Progress& report) {
  const bool cancelling = job.Status == kStatusCancelling;
  if (!cancelling && !IsRunningStatus(job.Status)) return core::Ok();
  if (!report.Stage.empty()) job.Progress.Stage = report.Stage;
  job.Progress.Detail = report.Detail;
  job.Progress.Percent = std::max(job.Progress.Percent, report.Percent);
  if (cancelling) return core::Ok();
  if (IsRunningStatus(report.Stage)) job.Status = report.Stage;
  return core::Ok();
}

PipelineRunner::PipelineRunner(std::shared_ptr<Store> store,
                               std::shared_ptr<FullPipelineWorker> worker,
                               std::shared_ptr<Translator> translator, RunnerMutateFunc mutate)
    : store_(std::move(store)),
      worker_(std::move(worker)),
      translator_(std::move(translator)),
      mutate_(std::move(mutate)) {}

core::Status PipelineRunner::Run(const core::Context& ctx, core::OneShot& cancel_requested,
                                 const std::string& id) {
  const auto background = core::Context::Background();
  std::string job_dir = TRY(store_->JobDir(background, id));
  if (auto stop = RunCancellation(ctx, cancel_requested)) return core::Fail(*stop);
  Job job = TRY(store_->Get(background, id));
  if (job.Status != kStatusAnalyzing) {
    return core::Fail(core::Errorf("pdftranslator: expected analyzing job, got %s", job.Status));
  }
  // Every worker of this system runs the whole pipeline in one call.
  return RunFullPipeline(ctx, cancel_requested, job, job_dir);
}

}  // namespace velmdoc::pdftranslator
