// Two engine workers, one per engine kind; each job goes to the kind recorded with it.
#pragma once

#include <memory>
#include <string_view>

#include "pdftranslator/engine.h"

namespace velmdoc::pdftranslator {

class DualEngineWorker : public FullPipelineWorker {
 public:
  // Either worker may be absent.
  DualEngineWorker(std::unique_ptr<EngineHTTPWorker> next,
                   std::unique_ptr<EngineHTTPWorker> classic);

  EngineHTTPWorker* Next() const { return next_.get(); }
  EngineHTTPWorker* Classic() const { return classic_.get(); }

  core::Status CancelJob(const core::Context& ctx, const std::string& job_id) override;
  core::Status Health(const core::Context& ctx) override;
  core::Status RunFull(const core::Context& ctx, const FullPipelineRequest& request,
                       const ProgressCallback& progress) override;

  // Stops Next, then Classic.
  core::Status Stop();

 private:
  core::Result<EngineHTTPWorker*> Pick(std::string_view kind) const;

  const std::unique_ptr<EngineHTTPWorker> next_;
  const std::unique_ptr<EngineHTTPWorker> classic_;
};

}  // namespace velmdoc::pdftranslator
