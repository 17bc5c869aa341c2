#include "pdftranslator/engine_dual.h"

#include "core/gofmt.h"
#include "pdftranslator/engine_files.h"

namespace velmdoc::pdftranslator {

namespace {

core::Error NotStarted(std::string_view kind) {
  return core::Errorf("pdftranslator: %s engine not started", kind);
}

}  // namespace

DualEngineWorker::DualEngineWorker(std::unique_ptr<EngineHTTPWorker> next,
                                   std::unique_ptr<EngineHTTPWorker> classic)
    : next_(std::move(next)), classic_(std::move(classic)) {
  attached_.Set();
}

std::shared_ptr<DualEngineWorker> DualEngineWorker::Pending() {
  return std::shared_ptr<DualEngineWorker>(new DualEngineWorker());
}

core::Status DualEngineWorker::Attach(std::unique_ptr<EngineHTTPWorker> next,
                                      std::unique_ptr<EngineHTTPWorker> classic) {
  std::lock_guard lock(attach_mu_);
  if (attached_.IsSet()) {
    return core::Fail(core::Error("pdftranslator: engines already attached or stopped"));
  }
  next_ = std::move(next);
  classic_ = std::move(classic);
  attached_.Set();
  return core::Ok();
}

std::pair<std::unique_ptr<EngineHTTPWorker>, std::unique_ptr<EngineHTTPWorker>>
DualEngineWorker::Release() {
  std::lock_guard lock(attach_mu_);
  return {std::move(next_), std::move(classic_)};
}

EngineHTTPWorker* DualEngineWorker::Next() const {
  return attached_.IsSet() ? next_.get() : nullptr;
}

EngineHTTPWorker* DualEngineWorker::Classic() const {
  return attached_.IsSet() ? classic_.get() : nullptr;
}

core::Status DualEngineWorker::AwaitEngines(const core::Context& ctx) const {
  if (attached_.IsSet()) return core::Ok();
  auto woken = std::make_shared<core::OneShot>();
  auto on_attach = attached_.OnSet([woken] { woken->Set(); });
  auto on_done = ctx.Done().OnSet([woken] { woken->Set(); });
  while (!woken->WaitFor(std::chrono::hours(1))) {
  }
  attached_.RemoveCallback(on_attach);
  ctx.Done().RemoveCallback(on_done);
  if (attached_.IsSet()) return core::Ok();
  return core::Fail(ctx.Err().value_or(core::Error("pdftranslator: engines not attached")));
}

core::Result<EngineHTTPWorker*> DualEngineWorker::Pick(std::string_view kind) const {
  if (kind.empty() || kind == kEngineKindNext) {
    if (next_) return next_.get();
    return core::Fail(NotStarted(kEngineKindNext));
  }
  if (kind == kEngineKindClassic) {
    if (classic_) return classic_.get();
    return core::Fail(NotStarted(kEngineKindClassic));
  }
  if (next_) return next_.get();
  return core::Fail(core::Errorf("pdftranslator: unknown engine kind %q", kind));
}

core::Status DualEngineWorker::RunFull(const core::Context& ctx, const FullPipelineRequest& request,
                                       const ProgressCallback& progress) {
  TRY(AwaitEngines(ctx));
  std::string kind = request.EngineKind;
  if (kind.empty()) kind = request.Options.Kind;
  EngineHTTPWorker* worker = TRY(Pick(kind));
  FullPipelineRequest routed = request;
  routed.EngineKind = kind;
  return worker->RunFull(ctx, routed, progress);
}

core::Status DualEngineWorker::CancelJob(const core::Context& ctx, const std::string& job_id) {
  if (!attached_.IsSet()) return core::Ok();  // no engine has seen the job
  core::Status next_st = core::Ok();
  core::Status classic_st = core::Ok();
  if (next_) next_st = next_->CancelJob(ctx, job_id);
  if (classic_) classic_st = classic_->CancelJob(ctx, job_id);
  return classic_st ? next_st : classic_st;
}

core::Status DualEngineWorker::Health(const core::Context& ctx) {
  if (!attached_.IsSet()) return core::Fail(core::Error("pdftranslator: engines are starting"));
  core::Status next_st = core::Ok();
  if (next_) {
    next_st = next_->Health(ctx);
    if (next_st) return next_st;
  }
  if (classic_) return classic_->Health(ctx);
  if (next_) return next_st;
  return core::Fail(core::Error("pdftranslator: no engine process"));
}

core::Status DualEngineWorker::Stop() {
  {
    // Stopped before its engines came: waiting runs end, and engines handed over later are
    // refused (and so stopped as they are dropped).
    std::lock_guard lock(attach_mu_);
    if (!attached_.IsSet()) {
      attached_.Set();
      return core::Ok();
    }
  }
  core::Status next_st = core::Ok();
  core::Status classic_st = core::Ok();
  if (next_) next_st = next_->Stop();
  if (classic_) classic_st = classic_->Stop();
  return classic_st ? next_st : classic_st;
}

}  // namespace velmdoc::pdftranslator
