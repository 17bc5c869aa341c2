// The pipeline runner: executes the one active job and reports every change as a mutation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "core/signal.h"
#include "pdftranslator/store.h"
#include "pdftranslator/types.h"
#include "pdftranslator/worker.h"

namespace velmdoc::pdftranslator {

// Edits a freshly loaded job in place; an error leaves the stored job unchanged.
using JobMutation = std::function<core::Status(Job&)>;
// Applies a mutation through the scheduler (saved and published there); returns the stored job.
using RunnerMutateFunc = std::function<core::Result<Job>(const std::string& id, JobMutation)>;

// Model-service credentials for a run.
struct EngineCredentials {
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
};
// Asked before each run; an error (or no source) counts as no credentials.
using CredentialsSource = std::function<core::Result<EngineCredentials>()>;

// Why a run must stop now, if it must: a close (by cause), a user cancel, or any other end of
// `ctx` (treated as a close).
std::optional<core::Error> RunCancellation(const core::Context& ctx,
                                           const core::OneShot& cancel_requested);

// The progress mutation: percent never goes down, and a "cancelling" job keeps its status.
[[nodiscard]] core::Status ApplyProgress(Job& job, const Progress& report);

class PipelineRunner {
 public:
  PipelineRunner(std::shared_ptr<Store> store, std::shared_ptr<FullPipelineWorker> worker,
                 CredentialsSource credentials, RunnerMutateFunc mutate);

  // Runs job `id`, which the scheduler has just marked "analyzing". Success means the job is
  // stored "completed"; any error decides the job's terminal state in the scheduler.
  [[nodiscard]] core::Status Run(const core::Context& ctx, core::OneShot& cancel_requested,
                                 const std::string& id);

 private:
  core::Status RunFullPipeline(const core::Context& ctx, core::OneShot& cancel_requested,
                               const Job& job, const std::string& job_dir);
  core::Status CallEngine(const core::Context& engine_ctx, const core::OneShot& cancel_requested,
                          const Job& job, const std::string& job_dir);

  std::shared_ptr<Store> store_;
  std::shared_ptr<FullPipelineWorker> worker_;
  CredentialsSource credentials_;
  RunnerMutateFunc mutate_;
};

// {kind: job_dir/<file>} for the requested kinds. Missing files are fine here; links and
// special files are kErrJobFileNotRegular; an unknown kind is an error.
[[nodiscard]] core::Result<std::map<ResultKind, std::string>> RequestedResultPaths(
    const std::string& job_dir, const std::vector<std::string>& kinds);

}  // namespace velmdoc::pdftranslator
