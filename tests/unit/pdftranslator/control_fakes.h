// Test doubles for the control side: a worker the test steps by hand, a store with a hook in
// front of Save, and a fixture with a jobs root, credentials and a source document.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bounded_queue.h"
#include "core/context.h"
#include "pdftranslator/module.h"
#include "pdftranslator/runner.h"
#include "pdftranslator/store.h"
#include "pdftranslator/worker.h"
#include "support/temp_dir.h"

namespace velmdoc::pdftranslator::testing {

// How long a test waits for something that should happen at once before it fails.
inline constexpr std::chrono::seconds kWait{20};

// A progress report as an engine sends it.
inline Progress Report(std::string stage, int percent, std::string detail = "") {
  Progress report;
  report.Stage = std::move(stage);
  report.Percent = percent;
  report.Detail = std::move(detail);
  return report;
}

// A full-pipeline worker that does exactly the steps the test feeds it.
class FakeWorker final : public FullPipelineWorker {
 public:
  void Report(Progress report);
  // Creates files (names relative to the running job's directory).
  void WriteFiles(std::vector<std::string> names);
  void Finish(core::Status result = core::Ok());
  // What RunFull returns once its context ends; the context's error unless set.
  void SetCancelledResult(core::Error err);
  // While set, RunFull keeps waiting for steps even after its context ends.
  void IgnoreCancellation(bool ignore);

  // The next request RunFull was called with (waits up to kWait).
  std::optional<FullPipelineRequest> NextStarted();
  int Calls() const;

  core::Status CancelJob(const core::Context& ctx, const std::string& job_id) override;
  core::Status Health(const core::Context& ctx) override;
  core::Status RunFull(const core::Context& ctx, const FullPipelineRequest& request,
                       const ProgressCallback& progress) override;

 private:
  struct Step {
    std::optional<Progress> report;
    std::vector<std::string> files;
    std::optional<core::Status> finish;
  };
  void Push(Step step);

  mutable std::mutex mu_;
  std::deque<Step> steps_;                       // guarded by mu_
  std::optional<core::Context> wake_;            // guarded by mu_; ends to wake RunFull
  std::optional<core::Error> cancelled_result_;  // guarded by mu_
  bool ignore_cancellation_ = false;             // guarded by mu_
  int calls_ = 0;                                // guarded by mu_
  core::BoundedQueue<FullPipelineRequest> started_{16};
};

// A store that passes everything to `inner`, with hooks the test can set at any time.
class HookStore final : public Store {
 public:
  explicit HookStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}

  // Runs before every Save and SaveRevertible; an error fails it without writing anything.
  void SetBeforeSave(std::function<core::Status(const Job&)> hook);
  // Runs when ScanIndexed is called, before it scans.
  void SetBeforeScan(std::function<void()> hook);

  core::Status AppendTranslations(const core::Context& ctx, const std::string& id,
                                  const std::vector<TranslationRecord>& records) override;
  core::Status CommitTranslationBatch(const core::Context& ctx, const std::string& id,
                                      const TranslationBatchFact& batch) override;
  core::Result<Job> Create(const core::Context& ctx, const SubmitRequest& request) override;
  core::Status Delete(const core::Context& ctx, const std::string& id) override;
  core::Result<Job> Get(const core::Context& ctx, const std::string& id) override;
  core::Result<std::string> JobDir(const core::Context& ctx, const std::string& id) override;
  core::Result<std::vector<Job>> List(const core::Context& ctx) override;
  core::Result<std::vector<TranslationRecord>> ReadCompletedTranslations(
      const core::Context& ctx, const std::string& id) override;
  core::Result<TranslationCheckpoint> ReadTranslationCheckpoint(const core::Context& ctx,
                                                                const std::string& id) override;
  core::Result<std::vector<UnitRecord>> ReadUnits(const core::Context& ctx,
                                                  const std::string& id) override;
  core::Result<ReconciledJobs> Reconcile(const core::Context& ctx) override;
  core::Result<IndexDrift> ScanIndexed(const core::Context& ctx, const UncheckedJobs& unchecked,
                                       const std::unordered_set<std::string>& known) override;
  core::Result<ReconciledJobs> ReadDrift(const core::Context& ctx,
                                         const IndexDrift& drift) override;
  core::Result<Job> ReconcileJob(const core::Context& ctx, const std::string& id) override;
  core::Result<Job> Save(const core::Context& ctx, const Job& job) override;
  core::Result<Job> SaveRevertible(const core::Context& ctx, const Job& job) override;
  core::Status WriteIndex(const core::Context& ctx, const std::vector<ListedJob>& jobs) override;

 private:
  core::Status BeforeSave(const Job& job);

  const std::shared_ptr<Store> inner_;
  std::mutex mu_;
  std::function<core::Status(const Job&)> before_save_;  // guarded by mu_
  std::function<void()> before_scan_;                    // guarded by mu_
};

// Pops events until one matches; nullopt (and a test failure) after kWait.
std::optional<Job> AwaitEvent(core::BoundedQueue<Job>& events,
                              const std::function<bool(const Job&)>& match);
// Matches job `id` in `status`.
std::function<bool(const Job&)> JobIs(const std::string& id, std::string_view status);
// Statuses of the events already queued, oldest first.
std::vector<std::string> DrainStatuses(core::BoundedQueue<Job>& events);

// A jobs root, a source document, a fake worker and working credentials.
class ControlFixture {
 public:
  static constexpr char kBaseURL[] = "http://127.0.0.1:9/v1";

  ControlFixture();
  ~ControlFixture();

  const std::string& root() const { return root_; }
  std::shared_ptr<JSONStore> json_store() const { return json_store_; }
  std::shared_ptr<HookStore> hook_store() const { return hook_store_; }
  std::shared_ptr<FakeWorker> worker() const { return worker_; }

  // The credentials every run gets; working ones unless a test changes them.
  void SetCredentials(std::optional<EngineCredentials> credentials);
  CredentialsSource credentials() const;
  // The hook store, the fake worker and these credentials.
  ModuleDeps Deps() const;

  SubmitRequest Request(std::vector<std::string> kinds = {"translated"}) const;
  // Creates a job directly in the store and stores it with `status`.
  Job CreateWithStatus(std::string_view status, std::vector<std::string> kinds = {"translated"});
  Job Load(const std::string& id) const;

 private:
  velmdoc::testing::TempDir dir_;
  std::string root_;
  std::string source_;
  std::shared_ptr<JSONStore> json_store_;
  std::shared_ptr<HookStore> hook_store_;
  std::shared_ptr<FakeWorker> worker_;
  struct Credentials {
    std::mutex mu;
    std::optional<EngineCredentials> value =
        EngineCredentials{.APIKey = "sk-test", .BaseURL = kBaseURL, .Model = "test-model"};
  };
  std::shared_ptr<Credentials> credentials_ = std::make_shared<Credentials>();
};

}  // namespace velmdoc::pdftranslator::testing
