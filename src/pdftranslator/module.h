// The single entry point to PDF translation jobs. Every operation is posted to one sequence,
// where the scheduler owns the job state; listings are answered from its in-memory index.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/sequence.h"
#include "pdftranslator/job_index.h"
#include "pdftranslator/runner.h"
#include "pdftranslator/store.h"
#include "pdftranslator/subscriptions.h"
#include "pdftranslator/types.h"
#include "pdftranslator/worker.h"

namespace velmdoc::pdftranslator {

class Scheduler;

// What the module works with, handed over at construction.
struct ModuleDeps {
  std::shared_ptr<Store> store;
  std::shared_ptr<FullPipelineWorker> worker;
  // The model service of each run.
  CredentialsSource credentials;
};

class Module {
 public:
  explicit Module(ModuleDeps deps);
  ~Module();  // Close()
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // True while a job runs.
  [[nodiscard]] core::Result<bool> Busy(const core::Context& ctx);
  [[nodiscard]] core::Status Cancel(const core::Context& ctx, const std::string& id);
  // Stops the running job (left "queued", or "cancelled" when it was being cancelled), waits
  // for it and returns every operational failure recorded.
  [[nodiscard]] core::Status Close();
  [[nodiscard]] core::Status Delete(const core::Context& ctx, const std::string& id);
  [[nodiscard]] core::Result<Job> Get(const core::Context& ctx, const std::string& id);
  // Every job in list order (CreatedAt, then id).
  [[nodiscard]] core::Result<std::vector<Job>> List(const core::Context& ctx);
  // The same listing with each job's JSON form, shared and never changed.
  [[nodiscard]] core::Result<std::shared_ptr<const JobListing>> Listing(const core::Context& ctx);
  [[nodiscard]] core::Result<std::string> ResultPath(const core::Context& ctx,
                                                     const std::string& id, ResultKind kind);
  [[nodiscard]] core::Status Resume(const core::Context& ctx, const std::string& id);
  [[nodiscard]] core::Status Retry(const core::Context& ctx, const std::string& id);
  // Reconciles the store and lets jobs run; operations are served before it, but nothing runs.
  [[nodiscard]] core::Status Start(const core::Context& ctx);
  [[nodiscard]] core::Result<Job> Submit(const core::Context& ctx, const SubmitRequest& request);
  // Set on the first operational failure (see Close): from then on no job starts until the
  // process restarts.
  const core::OneShot& Halted() const;
  // Set once start-up has checked the jobs it took from the index file unread against their
  // job.json and taken in what changed (at once when it took none), or closing gave that up.
  const core::OneShot& IndexChecked() const;

  // Job events in a queue of `buffer` entries (1 when 0 or less) that drops the oldest.
  Subscription Subscribe(int buffer = kDefaultSubscriptionBuffer);

 private:
  // Runs `fn` on the sequence; kErrModuleClosed once closing.
  template <typename T>
  core::Result<T> OnSequence(const core::Context& ctx, std::function<core::Result<T>()> fn);
  bool closing() const;

  const std::shared_ptr<SubscriptionHub> subscriptions_;
  const std::shared_ptr<JobIndex> index_;
  core::Sequence sequence_;
  std::unique_ptr<Scheduler> scheduler_;  // touched only on sequence_ (and after it stopped)

  mutable std::mutex gate_;
  bool closing_ = false;  // guarded by gate_

  std::mutex close_mu_;  // one Close at a time
  bool closed_ = false;  // guarded by close_mu_
};

}  // namespace velmdoc::pdftranslator
