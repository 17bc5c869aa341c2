/*
 * Provides test doubles for the pipeline control code: a worker the test steps by hand, a store
 * wrapper with hooks, and a fixture that wires them together. FakeWorker::RunFull pops steps that
 * the test queued through Report, WriteFiles and Finish, and it blocks on a wake context between
 * steps. Push and IgnoreCancellation end that context to wake it. HookStore forwards every call to
 * an inner store and runs hooks before ScanIndexed, Save and SaveRevertible. ControlFixture owns a
 * temp directory with a JSON store, a HookStore over it, the fake worker and shared credentials.
 */
#include "unit/pdftranslator/control_fakes.h"

#include <gtest/gtest.h>

#include <utility>

#include "core/files.h"

namespace velmdoc::pdftranslator::testing {

// The step is appended under mu_, and only then is the registered wake context cancelled, outside
// the lock. This way a RunFull parked on an empty queue loops back and pops the new step.
void FakeWorker::Push(Step step) {
  std::optional<core::Context> wake;
  {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
    wake = wake_;
  }
  if (wake) wake->Cancel();
}

// Each of Report, WriteFiles and Finish pushes a step with one part set, so RunFull acts on the
// test's calls one at a time, in call order.
void FakeWorker::Report(Progress report) {
  Step step;
  step.report = std::move(report);
  Push(std::move(step));
}

void FakeWorker::WriteFiles(std::vector<std::string> names) {
  Step step;
  step.files = std::move(names);
  Push(std::move(step));
}

void FakeWorker::Finish(core::Status result) {
  Step step;
  step.finish = std::move(result);
  Push(std::move(step));
}

void FakeWorker::SetCancelledResult(core::Error err) {
  std::lock_guard lock(mu_);
  cancelled_result_ = std::move(err);
}

// Waking RunFull makes it rebuild its wait on the context that matches the new mode: the job's
// context, or Background while cancellation is ignored.
void FakeWorker::IgnoreCancellation(bool ignore) {
  std::optional<core::Context> wake;
  {
    std::lock_guard lock(mu_);
    ignore_cancellation_ = ignore;
    wake = wake_;
  }
  if (wake) wake->Cancel();
}

// Returns nullopt after kWait if RunFull was not entered; started_ keeps at most 16 requests and
// drops the oldest when full.
std::optional<FullPipelineRequest> FakeWorker::NextStarted() { return started_.PopFor(kWait); }

// Counts every entry to RunFull, including runs that later fail or are cancelled.
int FakeWorker::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

core::Status FakeWorker::CancelJob(const core::Context&, const std::string&) { return core::Ok(); }
core::Status FakeWorker::Health(const core::Context&) { return core::Ok(); }

// Loops popping one step per pass until a step carries a finish status, the context ends while the
// queue is empty, or kWait runs out.
core::Status FakeWorker::RunFull(const core::Context& ctx, const FullPipelineRequest& request,
                                 const ProgressCallback& progress) {
  {
    std::lock_guard lock(mu_);
    ++calls_;
  }
  // Published before any waiting, so NextStarted can return while RunFull is still blocked on its
  // first step.
  started_.PushDropOldest(request);
  // Fixed once per call: kWait bounds the whole run, not each step. Three steps spaced 8s apart
  // would fail at 20s.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    std::optional<Step> step;
    bool ignore;
    {
      std::lock_guard lock(mu_);
      ignore = ignore_cancellation_;
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    if (!step) {
      // Cancellation is checked only when no step is queued, so steps already pushed still run
      // after the context ends.
      if (!ignore && ctx.IsDone()) {
        std::lock_guard lock(mu_);
        // A result set by SetCancelledResult wins; otherwise the context's own error is returned.
        return core::Fail(cancelled_result_.value_or(*ctx.Err()));
      }
      // Woken by a new step, a change of mode, or (when not ignoring it) the context's end.
      auto wake = core::Context::WithCancel(ignore ? core::Context::Background() : ctx);
      {
        std::lock_guard lock(mu_);
        // Registering wake_ and re-checking under one lock closes a gap. A Push or mode change
        // that ran after the pop found no wake_ to cancel, so the wait is cancelled here instead
        // of sleeping until the deadline.
        wake_ = wake;
        if (!steps_.empty() || ignore != ignore_cancellation_) wake.Cancel();
      }
      // WaitUntil returns false only when the shared deadline passes before any wake.
      const bool woken = wake.Done().WaitUntil(deadline);
      {
        std::lock_guard lock(mu_);
        // Cleared so a later Push does not cancel a context nobody waits on.
        wake_.reset();
      }
      if (!woken) return core::Fail(core::Error("fake worker: the test gave no step"));
      continue;
    }
    // Within one step the order is fixed: progress first, then files, then the finish status.
    if (step->report) progress(*step->report);
    for (const auto& name : step->files) {
      // Each file gets a small PDF header as content. The first failed write is returned, and
      // later files in the step are not written.
      auto written = core::WriteFileAtomic(core::JoinPath(request.JobDir, name), "%PDF-1.7\n");
      if (!written) return written;
    }
    // A step without a finish status leaves RunFull waiting for the next step.
    if (step->finish) return *step->finish;
  }
}

// Hooks are swapped under mu_ but called from copies outside it, so a running hook may itself set
// hooks without deadlocking.
void HookStore::SetBeforeSave(std::function<core::Status(const Job&)> hook) {
  std::lock_guard lock(mu_);
  before_save_ = std::move(hook);
}

void HookStore::SetBeforeScan(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  before_scan_ = std::move(hook);
}

core::Status HookStore::AppendTranslations(const core::Context& ctx, const std::string& id,
                                           const std::vector<TranslationRecord>& records) {
  return inner_->AppendTranslations(ctx, id, records);
}
core::Status HookStore::CommitTranslationBatch(const core::Context& ctx, const std::string& id,
                                               const TranslationBatchFact& batch) {
  return inner_->CommitTranslationBatch(ctx, id, batch);
}
core::Result<Job> HookStore::Create(const core::Context& ctx, const SubmitRequest& request) {
  return inner_->Create(ctx, request);
}
core::Status HookStore::Delete(const core::Context& ctx, const std::string& id) {
  return inner_->Delete(ctx, id);
}
core::Result<Job> HookStore::Get(const core::Context& ctx, const std::string& id) {
  return inner_->Get(ctx, id);
}
core::Result<std::string> HookStore::JobDir(const core::Context& ctx, const std::string& id) {
  return inner_->JobDir(ctx, id);
}
core::Result<std::vector<Job>> HookStore::List(const core::Context& ctx) {
  return inner_->List(ctx);
}
core::Result<std::vector<TranslationRecord>> HookStore::ReadCompletedTranslations(
    const core::Context& ctx, const std::string& id) {
  return inner_->ReadCompletedTranslations(ctx, id);
}
core::Result<TranslationCheckpoint> HookStore::ReadTranslationCheckpoint(const core::Context& ctx,
                                                                         const std::string& id) {
  return inner_->ReadTranslationCheckpoint(ctx, id);
}
core::Result<std::vector<UnitRecord>> HookStore::ReadUnits(const core::Context& ctx,
                                                           const std::string& id) {
  return inner_->ReadUnits(ctx, id);
}
core::Result<ReconciledJobs> HookStore::Reconcile(const core::Context& ctx) {
  return inner_->Reconcile(ctx);
}
// The hook runs to completion before the inner scan starts, so anything it changes is what the
// scan sees.
core::Result<IndexDrift> HookStore::ScanIndexed(const core::Context& ctx,
                                                const UncheckedJobs& unchecked,
                                                const std::unordered_set<std::string>& known) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = before_scan_;
  }
  if (hook) hook();
  return inner_->ScanIndexed(ctx, unchecked, known);
}
core::Result<ReconciledJobs> HookStore::ReadDrift(const core::Context& ctx,
                                                  const IndexDrift& drift) {
  return inner_->ReadDrift(ctx, drift);
}
core::Result<Job> HookStore::ReconcileJob(const core::Context& ctx, const std::string& id) {
  return inner_->ReconcileJob(ctx, id);
}
core::Status HookStore::WriteIndex(const core::Context& ctx, const std::vector<ListedJob>& jobs) {
  return inner_->WriteIndex(ctx, jobs);
}
// With no hook set, saves proceed as if the hook returned Ok.
core::Status HookStore::BeforeSave(const Job& job) {
  std::function<core::Status(const Job&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = before_save_;
  }
  return hook ? hook(job) : core::Ok();
}
core::Result<Job> HookStore::Save(const core::Context& ctx, const Job& job) {
  // TRY returns the hook's error before inner_->Save is called.
  TRY(BeforeSave(job));
  return inner_->Save(ctx, job);
}
core::Result<Job> HookStore::SaveRevertible(const core::Context& ctx, const Job& job) {
  TRY(BeforeSave(job));
  return inner_->SaveRevertible(ctx, job);
}

// Events that do not match are consumed and lost; PopUntil yields nullopt once the fixed deadline
// passes.
std::optional<Job> AwaitEvent(core::BoundedQueue<Job>& events,
                              const std::function<bool(const Job&)>& match) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (auto job = events.PopUntil(deadline)) {
    if (match(*job)) return job;
  }
  // ADD_FAILURE is non-fatal, so the caller still runs and must handle nullopt.
  ADD_FAILURE() << "no matching job event arrived";
  return std::nullopt;
}

std::function<bool(const Job&)> JobIs(const std::string& id, std::string_view status) {
  // The status is copied into a std::string because the caller's string_view may not outlive the
  // returned matcher.
  return [id, status = std::string(status)](const Job& job) {
    return job.ID() == id && StatusName(job.Status) == status;
  };
}

// TryPop does not wait, so only events already in the queue are collected.
std::vector<std::string> DrainStatuses(core::BoundedQueue<Job>& events) {
  std::vector<std::string> statuses;
  while (auto job = events.TryPop()) statuses.emplace_back(StatusName(job->Status));
  return statuses;
}

// Initialisation follows declaration order: dir_ must exist before root_ and source_ join onto it,
// and json_store_ before hook_store_ wraps it.
ControlFixture::ControlFixture()
    : root_(dir_.Join("jobs")),
      source_(dir_.Join("paper.pdf")),
      json_store_(NewJSONStore(root_)),
      hook_store_(std::make_shared<HookStore>(json_store_)),
      worker_(std::make_shared<FakeWorker>()) {
  velmdoc::testing::WriteAll(source_, "%PDF-1.7\nsource\n");
}

ControlFixture::~ControlFixture() = default;

// Callbacks already handed out by credentials() share this state, so a change here reaches runs
// that are already configured. Passing nullopt makes them fail with "no credentials".
void ControlFixture::SetCredentials(std::optional<EngineCredentials> credentials) {
  std::lock_guard lock(credentials_->mu);
  credentials_->value = std::move(credentials);
}

CredentialsSource ControlFixture::credentials() const {
  // Capturing the shared_ptr by value keeps the state alive for as long as any copy of the
  // callback exists.
  return [state = credentials_]() -> core::Result<EngineCredentials> {
    std::lock_guard lock(state->mu);
    if (!state->value) return core::Fail(core::Error("no credentials"));
    return *state->value;
  };
}

// Modules get the hook store, while CreateWithStatus and Load go to json_store_ directly, so test
// setup never triggers the hooks.
ModuleDeps ControlFixture::Deps() const {
  return ModuleDeps{.store = hook_store_, .worker = worker_, .credentials = credentials()};
}

SubmitRequest ControlFixture::Request(std::vector<std::string> kinds) const {
  SubmitRequest request;
  request.SourcePath = source_;
  request.SourceLanguage = "en";
  request.TargetLanguage = "zh";
  request.OutputKinds = std::move(kinds);
  return request;
}

Job ControlFixture::CreateWithStatus(std::string_view status, std::vector<std::string> kinds) {
  const auto ctx = core::Context::Background();
  auto job = json_store_->Create(ctx, Request(std::move(kinds)));
  EXPECT_TRUE(job.has_value()) << job.error().text();
  // The status text must parse, since ParseStatus's result is dereferenced.
  job->Status = *ParseStatus(status);
  auto saved = json_store_->Save(ctx, *job);
  EXPECT_TRUE(saved.has_value()) << saved.error().text();
  // Reloaded so the returned job is what the store actually holds.
  return Load(job->ID());
}

Job ControlFixture::Load(const std::string& id) const {
  auto job = json_store_->Get(core::Context::Background(), id);
  EXPECT_TRUE(job.has_value()) << job.error().text();
  // A lookup failure is recorded as a non-fatal failure, and a default Job is returned.
  return job.value_or(Job{});
}

}  // namespace velmdoc::pdftranslator::testing
