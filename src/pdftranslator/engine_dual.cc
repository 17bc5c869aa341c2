/*
 * Routes work across up to three engine workers (Next, Classic, built-in) behind one worker
 * interface. A worker from Pending starts with no engines; Attach hands them over once, and the
 * attached_ signal lets RunFull wait for that moment through AwaitEngines. Stop before attachment
 * sets the signal with no engines, so waiting runs end and later Attach calls are refused. RunFull
 * picks one engine by kind, while CancelJob, Health and Stop go to every engine present.
 */
#include "pdftranslator/engine_dual.h"

#include <initializer_list>
#include <optional>

#include "core/gofmt.h"
#include "pdftranslator/engine_files.h"

namespace velmdoc::pdftranslator {

namespace {

core::Error NotStarted(std::string_view kind) {
  return core::Errorf("pdftranslator: %s engine not started", kind);
}

}  // namespace

DualEngineWorker::DualEngineWorker(std::unique_ptr<EngineHTTPWorker> next,
                                   std::unique_ptr<EngineHTTPWorker> classic,
                                   std::unique_ptr<EngineHTTPWorker> built_in)
    : next_(std::move(next)), classic_(std::move(classic)), built_in_(std::move(built_in)) {
  // Engines given at construction count as attached at once.
  attached_.Set();
}

std::shared_ptr<DualEngineWorker> DualEngineWorker::Pending() {
  // The constructor is private, so new is called here rather than std::make_shared.
  return std::shared_ptr<DualEngineWorker>(new DualEngineWorker());
}

core::Status DualEngineWorker::Attach(std::unique_ptr<EngineHTTPWorker> next,
                                      std::unique_ptr<EngineHTTPWorker> classic,
                                      std::unique_ptr<EngineHTTPWorker> built_in) {
  std::lock_guard lock(attach_mu_);
  // Stop also sets attached_, so this one check refuses both a second Attach and an Attach after
  // Stop; the refused workers are destroyed with the arguments, stopping any process they own.
  if (attached_.IsSet()) {
    return core::Fail(core::Error("pdftranslator: engines already attached or stopped"));
  }
  next_ = std::move(next);
  classic_ = std::move(classic);
  built_in_ = std::move(built_in);
  attached_.Set();
  return core::Ok();
}

DualEngineWorker::Engines DualEngineWorker::Release() {
  std::lock_guard lock(attach_mu_);
  // The engines are moved out while attached_ stays set, so the accessors return null afterwards.
  return {std::move(next_), std::move(classic_), std::move(built_in_)};
}

EngineHTTPWorker* DualEngineWorker::Next() const {
  // Null before attachment, after Release, or when that engine is absent.
  return attached_.IsSet() ? next_.get() : nullptr;
}

EngineHTTPWorker* DualEngineWorker::Classic() const {
  return attached_.IsSet() ? classic_.get() : nullptr;
}

EngineHTTPWorker* DualEngineWorker::BuiltIn() const {
  return attached_.IsSet() ? built_in_.get() : nullptr;
}

core::Status DualEngineWorker::AwaitEngines(const core::Context& ctx) const {
  if (attached_.IsSet()) return core::Ok();
  auto woken = std::make_shared<core::OneShot>();
  // Either attachment or the end of ctx wakes the wait; both callbacks are removed once it
  // returns.
  auto on_attach = attached_.OnSet([woken] { woken->Set(); });
  auto on_done = ctx.Done().OnSet([woken] { woken->Set(); });
  // Waits in hour-long slices until one callback fires; there is no timeout of its own.
  while (!woken->WaitFor(std::chrono::hours(1))) {
  }
  attached_.RemoveCallback(on_attach);
  ctx.Done().RemoveCallback(on_done);
  // Attachment is checked again and wins when both fired; a Stop before attachment also lands here
  // with no engines, and Pick then reports the kind as not started.
  if (attached_.IsSet()) return core::Ok();
  return core::Fail(ctx.Err().value_or(core::Error("pdftranslator: engines not attached")));
}

core::Result<EngineHTTPWorker*> DualEngineWorker::Pick(std::string_view kind) const {
  // Without a Next engine of its own, Next runs on the built-in engine.
  EngineHTTPWorker* next = next_ ? next_.get() : built_in_.get();
  // An empty kind means Next.
  if (kind.empty() || kind == kEngineKindNext) {
    if (next) return next;
    return core::Fail(NotStarted(kEngineKindNext));
  }
  if (kind == kEngineKindClassic) {
    if (classic_) return classic_.get();
    return core::Fail(NotStarted(kEngineKindClassic));
  }
  if (kind == kEngineKindBuiltIn) {
    if (built_in_) return built_in_.get();
    return core::Fail(NotStarted(kEngineKindBuiltIn));
  }
  // Any other kind falls back to the Next engine when there is one; the error appears only without
  // it.
  if (next) return next;
  return core::Fail(core::Errorf("pdftranslator: unknown engine kind %q", kind));
}

core::Status DualEngineWorker::RunFull(const core::Context& ctx, const FullPipelineRequest& request,
                                       const ProgressCallback& progress) {
  TRY(AwaitEngines(ctx));
  std::string kind = request.EngineKind;
  // request.EngineKind takes precedence over Options.Kind; the routed copy carries the kind that
  // was picked, so the engine sees it even when only Options named it.
  if (kind.empty()) kind = request.Options.Kind;
  EngineHTTPWorker* worker = TRY(Pick(kind));
  FullPipelineRequest routed = request;
  routed.EngineKind = kind;
  return worker->RunFull(ctx, routed, progress);
}

namespace {

// The first failure of the engines that are present, each asked in turn.
template <typename F>
core::Status EachEngine(std::initializer_list<EngineHTTPWorker*> engines, F&& f) {
  core::Status first = core::Ok();
  for (EngineHTTPWorker* engine : engines) {
    if (!engine) continue;
    core::Status st = f(*engine);
    // Later engines are still asked after a failure; only the first failure is kept.
    if (first && !st) first = std::move(st);
  }
  return first;
}

}  // namespace

core::Status DualEngineWorker::CancelJob(const core::Context& ctx, const std::string& job_id) {
  if (!attached_.IsSet()) return core::Ok();  // no engine has seen the job
  return EachEngine({next_.get(), classic_.get(), built_in_.get()},
                    [&](EngineHTTPWorker& e) { return e.CancelJob(ctx, job_id); });
}

core::Status DualEngineWorker::Health(const core::Context& ctx) {
  if (!attached_.IsSet()) return core::Fail(core::Error("pdftranslator: engines are starting"));
  // Healthy when any engine is: the first failure is reported only when none is.
  std::optional<core::Status> first_failure;
  for (EngineHTTPWorker* engine : {next_.get(), classic_.get(), built_in_.get()}) {
    if (!engine) continue;
    core::Status st = engine->Health(ctx);
    // The first healthy engine ends the check with its success.
    if (st) return st;
    if (!first_failure) first_failure = std::move(st);
  }
  if (first_failure) return std::move(*first_failure);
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
  // Every present engine is stopped even when an earlier one fails; the first failure is returned.
  return EachEngine({next_.get(), classic_.get(), built_in_.get()},
                    [](EngineHTTPWorker& e) { return e.Stop(); });
}

}  // namespace velmdoc::pdftranslator
