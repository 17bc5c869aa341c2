/*
 * Runs one job's full translation pipeline. It marks the job as analyzing, calls the worker with
 * the configured credentials and the job's engine options, then checks that each requested result
 * file exists and marks the job completed. Every change to the stored job goes through mutate_,
 * which applies a mutation function to the job by id. Cancellation is checked before and after the
 * engine call. A cancel request also cancels the engine's own context. The worker's progress
 * reports are applied through mutate_, and their errors are ignored.
 */
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "core/files.h"
#include "core/gofmt.h"
#include "core/strings.h"
#include "pdftranslator/engine_files.h"
#include "pdftranslator/runner.h"

namespace velmdoc::pdftranslator {

namespace {

constexpr char kPreparingDocument[] = "正在准备文档";
constexpr char kModelNotConfigured[] = "翻译模型未配置，请在设置 → 模型与服务中检查";
constexpr char kProviderChanged[] =
    "翻译服务已变更，请重新提交任务，或切回创建此任务时的服务后重试";

// Both the first and the last mutation of a run refuse to touch a job being cancelled.
core::Status MarkPreparing(Job& job) {
  // A cancel that lands before the run's first write keeps its "cancelling" state instead of being
  // overwritten with "analyzing".
  if (job.Status == Status::kCancelling) return core::Fail(kErrRunCancelled);
  TRY(Transition(job, Status::kAnalyzing));
  job.Progress = Progress{.Detail = kPreparingDocument, .Stage = std::string(kStageAnalyzing)};
  return core::Ok();
}

// The completion step: the run passes through "rendering" when the engine skipped reporting it.
core::Status MarkCompleted(Job& job, const std::map<ResultKind, std::string>& outputs) {
  if (job.Status == Status::kCancelling) return core::Fail(kErrRunCancelled);
  TRY(Transition(job, Status::kRendering));
  TRY(Transition(job, Status::kCompleted));
  job.Progress.Stage = std::string(kStageCompleted);
  job.Progress.Percent = 100;
  job.OutputPaths = outputs;
  job.CompletedAt = core::Time::Now();
  return core::Ok();
}

}  // namespace

// Parses each requested kind and maps it to job_dir joined with its result file name; a bad kind
// name fails the whole call, a repeated kind keeps one entry, and an empty list gives an empty
// map.
core::Result<std::map<ResultKind, std::string>> RequestedResultPaths(
    const std::string& job_dir, const std::vector<std::string>& kinds) {
  std::map<ResultKind, std::string> paths;
  for (const std::string& requested : kinds) {
    const ResultKind kind = TRY(ParseResultKind(requested));
    const std::string_view name = ResultFileName(kind);
    std::string path = core::JoinPath(job_dir, std::string(name));
    struct stat st;
    // lstat does not follow links, so a symlink or directory at the result path fails as not
    // regular.
    if (::lstat(path.c_str(), &st) != 0) {
      // A missing file is not an error here: its path is still mapped, and RunFullPipeline rejects
      // it after the engine call.
      if (errno != ENOENT) return core::Fail(core::Error::FromErrno("lstat", path, errno));
    } else if (!S_ISREG(st.st_mode)) {
      return core::Fail(core::Errorf("%w: %s", core::Error(kErrJobFileNotRegular), name));
    }
    paths[kind] = path;
  }
  return paths;
}

core::Status PipelineRunner::RunFullPipeline(const core::Context& ctx,
                                             core::OneShot& cancel_requested, const Job& job,
                                             const std::string& job_dir) {
  if (auto stop = RunCancellation(ctx, cancel_requested)) return core::Fail(*stop);
  TRY(mutate_(job.ID(), MarkPreparing));

  // A cancel while translating leaves the run's context alive; it still has to stop the
  // engine call, so the request also ends the engine's own context.
  auto engine_ctx = core::Context::WithCancel(ctx);
  // Each registered callback must be removed before engine_ctx is dropped, so the removal and
  // cancel below run before the engine result is checked.
  auto watch = cancel_requested.OnSet([engine_ctx] { engine_ctx.Cancel(); });
  auto engine_result = CallEngine(engine_ctx, cancel_requested, job, job_dir);
  cancel_requested.RemoveCallback(watch);
  // Releases the derived context whether the engine succeeded or not.
  engine_ctx.Cancel();
  TRY(engine_result);

  // A cancel that arrives after the engine returned still stops the run before it completes.
  if (auto stop = RunCancellation(ctx, cancel_requested)) return core::Fail(*stop);
  auto outputs = TRY(RequestedResultPaths(job_dir, job.OutputKinds()));
  for (const auto& [kind, path] : outputs) {
    if (!core::IsRegularFile(path)) {
      return core::Fail(
          core::Errorf("pdftranslator: engine did not create %s result", ResultKindName(kind)));
    }
  }
  // The lambda applies the completion to the stored copy of the job, so a cancel recorded
  // meanwhile makes this fail with kErrRunCancelled.
  TRY(mutate_(job.ID(), [&outputs](Job& stored) { return MarkCompleted(stored, outputs); }));
  return core::Ok();
}

core::Status PipelineRunner::CallEngine(const core::Context& engine_ctx,
                                        const core::OneShot& cancel_requested, const Job& job,
                                        const std::string& job_dir) {
  EngineCredentials credentials;
  // Without a credentials source, or when it yields nothing, the credentials stay empty and the
  // check below fails.
  if (credentials_) credentials = credentials_().value_or(EngineCredentials{});
  // A key or base URL that holds only whitespace counts as unset.
  if (core::TrimASCIISpace(credentials.APIKey).empty() ||
      core::TrimASCIISpace(credentials.BaseURL).empty()) {
    return core::Fail(core::Error(kModelNotConfigured));
  }
  // The only read of engine.json in a run: the worker gets the options with the request.
  EngineOptions options = ReadEngineOptions(job_dir);
  // A job runs only against the model service it was submitted for.
  if (!options.ProviderID.empty() && options.ProviderID != ProviderID(credentials.BaseURL)) {
    return core::Fail(core::Error(kProviderChanged));
  }
  FullPipelineRequest request{
      .JobID = job.ID(),
      .JobDir = job_dir,
      .SourceLanguage = job.SourceLanguage(),
      .TargetLanguage = job.TargetLanguage(),
      .OutputKinds = job.OutputKinds(),
      .APIKey = credentials.APIKey,
      .APIBaseURL = credentials.BaseURL,
      .Model = core::TrimASCIISpace(options.Model).empty() ? credentials.Model : options.Model,
      .EngineKind = options.Kind,
      .Options = options,
  };
  // Captures the job id by value so each report mutates the stored job, not the const reference
  // passed in.
  ProgressCallback progress = [this, id = job.ID()](const Progress& report) {
    core::IgnoreError(mutate_(id, [report](Job& stored) { return ApplyProgress(stored, report); }),
                      "a lost progress report is harmless");
  };
  auto result = worker_->RunFull(engine_ctx, request, progress);
  if (result) return core::Ok();
  // When the failure comes with a stop, the stop's error is returned instead of the worker's.
  if (auto stop = RunCancellation(engine_ctx, cancel_requested)) return core::Fail(*stop);
  return result;
}

}  // namespace velmdoc::pdftranslator
