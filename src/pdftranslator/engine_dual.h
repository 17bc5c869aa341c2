// The engine workers, one per engine kind; each job goes to the kind recorded with it. The
// built-in engine also stands in for Next when no other Next engine was found.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>

#include "core/signal.h"
#include "pdftranslator/engine.h"

namespace velmdoc::pdftranslator {

class DualEngineWorker : public FullPipelineWorker {
 public:
  using Engines = std::tuple<std::unique_ptr<EngineHTTPWorker>, std::unique_ptr<EngineHTTPWorker>,
                             std::unique_ptr<EngineHTTPWorker>>;

  // Any worker may be absent.
  DualEngineWorker(std::unique_ptr<EngineHTTPWorker> next,
                   std::unique_ptr<EngineHTTPWorker> classic,
                   std::unique_ptr<EngineHTTPWorker> built_in = nullptr);
  // Engines that are still being installed or started: runs wait for Attach (or their
  // context), so that the queue can open before them.
  static std::shared_ptr<DualEngineWorker> Pending();

  // Hands over the engines once; any may be absent. Refused (and the engines dropped) when
  // they were already set or the worker was stopped.
  [[nodiscard]] core::Status Attach(std::unique_ptr<EngineHTTPWorker> next,
                                    std::unique_ptr<EngineHTTPWorker> classic,
                                    std::unique_ptr<EngineHTTPWorker> built_in = nullptr);
  bool Attached() const { return attached_.IsSet(); }
  // Gives up this worker's engines (next, classic, built-in) to hand them to a pending one.
  Engines Release();

  EngineHTTPWorker* Next() const;
  EngineHTTPWorker* Classic() const;
  EngineHTTPWorker* BuiltIn() const;

  core::Status CancelJob(const core::Context& ctx, const std::string& job_id) override;
  core::Status Health(const core::Context& ctx) override;
  core::Status RunFull(const core::Context& ctx, const FullPipelineRequest& request,
                       const ProgressCallback& progress) override;

  // Stops Next, Classic and the built-in engine; a pending worker stops waiting for them.
  core::Status Stop();

 private:
  DualEngineWorker() = default;
  core::Result<EngineHTTPWorker*> Pick(std::string_view kind) const;
  // Waits until the engines are attached or `ctx` ends.
  [[nodiscard]] core::Status AwaitEngines(const core::Context& ctx) const;

  // Written once, before attached_ is set; read only after it is.
  std::unique_ptr<EngineHTTPWorker> next_;
  std::unique_ptr<EngineHTTPWorker> classic_;
  std::unique_ptr<EngineHTTPWorker> built_in_;
  std::mutex attach_mu_;  // serialises Attach
  core::OneShot attached_;
};

}  // namespace velmdoc::pdftranslator
