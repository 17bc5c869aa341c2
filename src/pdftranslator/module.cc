#include "pdftranslator/module.h"

#include <mutex>
#include <thread>
#include <utility>

#include "pdftranslator/scheduler.h"
#include "pdftranslator/scheduler_command.h"

namespace velmdoc::pdftranslator {

namespace {

class ModuleImpl final : public Module {
 public:
  ModuleImpl(std::shared_ptr<Store> store, std::shared_ptr<FullPipelineWorker> worker,
             std::shared_ptr<Translator> translator)
      : shared_(std::make_shared<SchedulerShared>(std::move(store))),
        scheduler_(std::make_unique<Scheduler>(shared_, std::move(worker), std::move(translator))),
        task_([scheduler = scheduler_.get()] { scheduler->Run(); }) {}

  ~ModuleImpl() override { (void)Close(); }

  core::Result<bool> Busy(const core::Context& ctx) override {
    auto response = TRY(Request(ctx, Command(SchedulerCommandKind::kBusy)));
    return response.busy;
  }

  core::Status Cancel(const core::Context& ctx, const std::string& id) override {
    return RequestStatus(ctx, Command(SchedulerCommandKind::kCancel, id));
  }

  core::Status Close() override;

  core::Status Delete(const core::Context& ctx, const std::string& id) override {
    return RequestStatus(ctx, Command(SchedulerCommandKind::kDelete, id));
  }

  std::shared_ptr<core::BoundedQueue<core::Error>> Errors() override {
    return shared_->error_events;
  }

  core::Result<Job> Get(const core::Context& ctx, const std::string& id) override {
    auto response = TRY(Request(ctx, Command(SchedulerCommandKind::kGet, id)));
    return std::move(response.job);
  }

  core::Result<std::vector<Job>> List(const core::Context& ctx) override {
    auto response = TRY(Request(ctx, Command(SchedulerCommandKind::kList)));
    return std::move(response.jobs);
  }

  core::Result<std::string> ResultPath(const core::Context& ctx, const std::string& id,
                                       const ResultKind& kind) override {
    SchedulerCommand command = Command(SchedulerCommandKind::kResultPath, id);
    command.result_kind = kind;
    auto response = TRY(Request(ctx, std::move(command)));
    return std::move(response.path);
  }

  core::Status Resume(const core::Context& ctx, const std::string& id) override {
    return RequestStatus(ctx, Command(SchedulerCommandKind::kResume, id));
  }

  core::Status Retry(const core::Context& ctx, const std::string& id) override {
    return RequestStatus(ctx, Command(SchedulerCommandKind::kRetry, id));
  }

  core::Status Start(const core::Context& ctx) override {
    return RequestStatus(ctx, Command(SchedulerCommandKind::kStart));
  }

  core::Result<Job> Submit(const core::Context& ctx, const SubmitRequest& request) override {
    SchedulerCommand command = Command(SchedulerCommandKind::kSubmit);
    command.request = request;
    auto response = TRY(Request(ctx, std::move(command)));
    return std::move(response.job);
  }

  Subscription Subscribe(int buffer) override {
    std::lock_guard lock(gate_);
    if (closing_) return SubscriptionHub::Closed();
    return shared_->subscriptions->Add(buffer);
  }

 private:
  static SchedulerCommand Command(SchedulerCommandKind kind, std::string id = {}) {
    SchedulerCommand command;
    command.kind = kind;
    command.id = std::move(id);
    return command;
  }

  // Hands the command over under the gate, then waits for its reply. A reply that carries an
  // error is returned as that error.
  core::Result<SchedulerResponse> Request(const core::Context& ctx, SchedulerCommand command);

  core::Status RequestStatus(const core::Context& ctx, SchedulerCommand command) {
    TRY(Request(ctx, std::move(command)));
    return core::Ok();
  }

  core::Status CloseErr() {
    std::lock_guard lock(shared_->result_mu);
    if (shared_->close_err) return core::Fail(*shared_->close_err);
    return core::Ok();
  }

  const std::shared_ptr<SchedulerShared> shared_;
  const std::unique_ptr<Scheduler> scheduler_;

  std::mutex gate_;
  bool closing_ = false;  // guarded by gate_

  std::thread task_;  // the scheduler task; started last, joined by Close
};

core::Result<SchedulerResponse> ModuleImpl::Request(const core::Context& ctx,
                                                    SchedulerCommand command) {
  PendingReply pending(ctx, shared_->done);
  command.ctx = ctx;
  command.reply = pending.slot();
  {
    std::lock_guard lock(gate_);
    if (closing_) return core::Fail(kErrModuleClosed);
    switch (shared_->commands.Send(std::move(command), ctx, shared_->done)) {
      case SendOutcome::kAccepted:
        break;
      case SendOutcome::kClosed:
        return core::Fail(kErrModuleClosed);
      case SendOutcome::kCancelled:
        return core::Fail(ctx.Err().value_or(core::Error(core::kErrCanceled)));
    }
  }
  auto response = TRY(pending.Wait());
  if (response.err) return core::Fail(*std::move(response.err));
  return response;
}

core::Status ModuleImpl::Close() {
  std::unique_lock lock(gate_);
  if (closing_) {
    lock.unlock();
    WaitUntilSet(shared_->done);
    return CloseErr();
  }
  closing_ = true;
  const auto background = core::Context::Background();
  PendingReply pending(background, shared_->done);
  SchedulerCommand command = Command(SchedulerCommandKind::kClose);
  command.reply = pending.slot();
  shared_->commands.Send(std::move(command), background, shared_->done);
  lock.unlock();

  (void)pending.Wait();
  // The scheduler task ends only after the active run has reported back.
  WaitUntilSet(shared_->done);
  task_.join();
  shared_->subscriptions->StopAll();
  return CloseErr();
}

}  // namespace

std::unique_ptr<Module> NewModule(std::shared_ptr<Store> store,
                                  std::shared_ptr<FullPipelineWorker> worker,
                                  std::shared_ptr<Translator> translator) {
  return std::make_unique<ModuleImpl>(std::move(store), std::move(worker), std::move(translator));
}

}  // namespace velmdoc::pdftranslator
