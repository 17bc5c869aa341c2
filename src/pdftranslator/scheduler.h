// The scheduler task: the one owner of job state. It serves commands in arrival order, runs at
// most one job at a time (oldest first) and persists every change before announcing it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/bounded_queue.h"
#include "core/context.h"
#include "core/result.h"
#include "core/signal.h"
#include "pdftranslator/queued_index.h"
#include "pdftranslator/runner.h"
#include "pdftranslator/scheduler_command.h"
#include "pdftranslator/store.h"
#include "pdftranslator/subscriptions.h"

namespace velmdoc::pdftranslator {

inline constexpr std::size_t kCommandQueueCapacity = 64;
inline constexpr std::size_t kErrorEventsCapacity = 8;

// What the scheduler task shares with the module's public side.
struct SchedulerShared {
  explicit SchedulerShared(std::shared_ptr<Store> job_store);

  const std::shared_ptr<Store> store;
  CommandQueue commands{kCommandQueueCapacity};
  core::OneShot done;  // raised when the scheduler task has ended
  const std::shared_ptr<core::BoundedQueue<core::Error>> error_events;
  const std::shared_ptr<SubscriptionHub> subscriptions;

  std::mutex result_mu;
  std::optional<core::Error> close_err;  // guarded by result_mu
};

// The runner's way to change a job: sent past the module's gate, so it works while closing.
core::Result<Job> MutateFromRunner(SchedulerShared& shared, const std::string& id,
                                   JobMutation mutation);

class Scheduler {
 public:
  Scheduler(std::shared_ptr<SchedulerShared> shared, std::shared_ptr<FullPipelineWorker> worker,
            std::shared_ptr<Translator> translator);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The task body: serves commands until it is closing with no active run, then stops every
  // subscription, records the close error and raises done.
  void Run();

 private:
  // The job being run, with the two ways to stop it.
  struct ActiveRun {
    std::string id;
    core::Context ctx;
    std::shared_ptr<core::OneShot> cancel_requested;
    bool cancel_signaled = false;

    void RequestCancel(bool stop_stage);
    void RequestClose();
  };

  SchedulerResponse Handle(SchedulerCommand& command);
  core::Status Start();
  SchedulerResponse Submit(const core::Context& ctx, const SubmitRequest& request);
  core::Status Cancel(const core::Context& ctx, const std::string& id);
  core::Status Requeue(const core::Context& ctx, const std::string& id, std::string_view from);
  core::Status Delete(const core::Context& ctx, const std::string& id);
  core::Result<std::string> ResultPath(const core::Context& ctx, const std::string& id,
                                       const ResultKind& kind);
  core::Result<Job> Mutate(const std::string& id, const JobMutation& mutation);
  void FinishRun(const std::string& id, const std::optional<core::Error>& run_err);
  void Close();

  core::Status ScheduleNext();
  core::Result<bool> StillListedAsQueued(const std::string& id);
  void StartRun(const std::string& id);
  core::Result<Job> SaveAndPublish(const Job& job);
  void Publish(const Job& job);
  core::Error RecordOperationalError(std::string_view context, const core::Error& err);
  core::Error OperationalErr() const;

  const std::shared_ptr<SchedulerShared> shared_;
  PipelineRunner runner_;

  // Owned by the scheduler task alone.
  bool started_ = false;
  bool closing_ = false;
  bool halted_ = false;
  std::optional<ActiveRun> active_;
  std::thread run_task_;
  std::vector<core::Error> failures_;  // every operational failure so far
  QueuedIndex queued_;
};

}  // namespace velmdoc::pdftranslator
