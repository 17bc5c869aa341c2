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
    : next_(std::move(next)), classic_(std::move(classic)) {}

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
  std::string kind = request.EngineKind;
  if (kind.empty()) kind = request.Options.Kind;
  EngineHTTPWorker* worker = TRY(Pick(kind));
  FullPipelineRequest routed = request;
  routed.EngineKind = kind;
  return worker->RunFull(ctx, routed, progress);
}

core::Status DualEngineWorker::CancelJob(const core::Context& ctx, const std::string& job_id) {
  core::Status next_st = core::Ok();
  core::Status classic_st = core::Ok();
  if (next_) next_st = next_->CancelJob(ctx, job_id);
  if (classic_) classic_st = classic_->CancelJob(ctx, job_id);
  return classic_st ? next_st : classic_st;
}

core::Status DualEngineWorker::Health(const core::Context& ctx) {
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
  core::Status next_st = core::Ok();
  core::Status classic_st = core::Ok();
  if (next_) next_st = next_->Stop();
  if (classic_) classic_st = classic_->Stop();
  return classic_st ? next_st : classic_st;
}

}  // namespace velmdoc::pdftranslator
