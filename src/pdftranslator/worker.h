// The engine worker as the runner drives it: one full-pipeline call per job.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "pdftranslator/types.h"

namespace velmdoc::pdftranslator {

// Everything the engine needs for one job; the credentials travel only here.
struct FullPipelineRequest {
  std::string JobID;
  std::string JobDir;  // absolute
  std::string SourceLanguage;
  std::string TargetLanguage;
  std::vector<std::string> OutputKinds;  // as requested
  std::string APIKey;
  std::string APIBaseURL;
  std::string Model;
  std::string EngineKind;
  EngineOptions Options;  // the job's recorded options (engine.json), read once per run
};

// Receives each progress report of a run. May be called from any thread while RunFull runs.
using ProgressCallback = std::function<void(const Progress&)>;

// A worker that runs the whole pipeline (analysis, translation, rendering) in one call.
class FullPipelineWorker {
 public:
  virtual ~FullPipelineWorker() = default;

  // Asks the engine to stop work on `job_id`; any answer counts as success.
  [[nodiscard]] virtual core::Status CancelJob(const core::Context& ctx,
                                               const std::string& job_id) = 0;
  [[nodiscard]] virtual core::Status Health(const core::Context& ctx) = 0;
  // Returns when the engine has finished the job (or failed, or stopped for `ctx`).
  [[nodiscard]] virtual core::Status RunFull(const core::Context& ctx,
                                             const FullPipelineRequest& request,
                                             const ProgressCallback& progress) = 0;
};

}  // namespace velmdoc::pdftranslator
