// The start-up and shutdown hooks: the order in which subsystems come up and go down.
#include "app/app.h"
#include "core/files.h"
#include "logging/logging.h"
#include "logging/std_log.h"
#include "pdftranslator/module.h"
#include "platform/process.h"

namespace velmdoc::app {

void App::ServiceStartup(const core::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
  }
  if (auto dir = config::AppDataDir()) {
    logging::Init(core::JoinPath(*dir, "logs"));
    if (!options_.error_report_dsn.empty()) logging::InitSentry(options_.error_report_dsn);
  }
  if (auto cfg = config::Load()) SyncIntegrationsFromConfig(*cfg);
  tasks_.Spawn([this] { BootstrapApp(); });
}

void App::ServiceShutdown() {
  std::shared_ptr<pdftranslator::Module> module;
  {
    std::lock_guard lock(mu_);
    module = pdf_module_;
  }
  if (module) (void)module->Close();
  platform::KillAll();
  logging::StdLog("translate: service stopped");
  tasks_.JoinAll();
}

}  // namespace velmdoc::app
