// The single entry point to PDF translation jobs. Every operation becomes a command that one
// scheduler task executes in arrival order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/bounded_queue.h"
#include "core/context.h"
#include "core/result.h"
#include "pdftranslator/store.h"
#include "pdftranslator/subscriptions.h"
#include "pdftranslator/translator.h"
#include "pdftranslator/types.h"
#include "pdftranslator/worker.h"

namespace velmdoc::pdftranslator {

class Module {
 public:
  virtual ~Module() = default;

  // True while a job runs.
  virtual core::Result<bool> Busy(const core::Context& ctx) = 0;
  virtual core::Status Cancel(const core::Context& ctx, const std::string& id) = 0;
  // Stops the running job (left "queued", or "cancelled" when it was being cancelled), waits
  // for the scheduler task to end and returns every operational failure recorded.
  virtual core::Status Close() = 0;
  virtual core::Status Delete(const core::Context& ctx, const std::string& id) = 0;
  // Every newly recorded operational failure; closed when the scheduler task ends.
  virtual std::shared_ptr<core::BoundedQueue<core::Error>> Errors() = 0;
  virtual core::Result<Job> Get(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Result<std::vector<Job>> List(const core::Context& ctx) = 0;
  virtual core::Result<std::string> ResultPath(const core::Context& ctx, const std::string& id,
                                               const ResultKind& kind) = 0;
  virtual core::Status Resume(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Status Retry(const core::Context& ctx, const std::string& id) = 0;
  // Reconciles the store and lets jobs run; commands are served before it, but nothing runs.
  virtual core::Status Start(const core::Context& ctx) = 0;
  virtual core::Result<Job> Submit(const core::Context& ctx, const SubmitRequest& request) = 0;
  // Job events in a queue of `buffer` entries (1 when 0 or less) that drops the oldest.
  virtual Subscription Subscribe(int buffer = kDefaultSubscriptionBuffer) = 0;
};

// Starts the scheduler task at once. Closing (or destroying) the module joins every task.
std::unique_ptr<Module> NewModule(std::shared_ptr<Store> store,
                                  std::shared_ptr<FullPipelineWorker> worker,
                                  std::shared_ptr<Translator> translator);

}  // namespace velmdoc::pdftranslator
