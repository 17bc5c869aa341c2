// The start-up and shutdown hooks: the order in which subsystems come up and go down.
#include <cstdlib>

#include "app/app.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "logging/logging.h"
#include "logging/sentry/sentry.h"
#include "logging/std_log.h"
#include "net/log_sink.h"
#include "net/smart_transport.h"
#include "platform/host.h"
#include "platform/process.h"

namespace velmdoc::app {
namespace {

// The net module's lines (route failover, probe) go to the file logger.
void LogNetLine(net::LogLevel level, std::string_view message, const net::LogFields& fields) {
  std::string text(message);
  for (const auto& [key, value] : fields) text += " " + key + "=" + core::Quote(value);
  switch (level) {
    case net::LogLevel::kDebug:
      return logging::Debug(text);
    case net::LogLevel::kInfo:
      return logging::Info(text);
    case net::LogLevel::kWarn:
      return logging::Warn(text);
    case net::LogLevel::kError:
      return logging::Error(text);
  }
}

}  // namespace

void App::ServiceStartup(const core::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
  }
  // Private before anything (the logger first of all) creates files in it.
  auto dir = config::EnsureAppDataDir();
  if (!dir) logging::StdLogf("app: data folder: %v", dir.error());
  if (dir) {
    logging::Init(core::JoinPath(*dir, "logs"));
    if (!options_.error_report_dsn.empty()) logging::InitSentry(options_.error_report_dsn);
  }
  net::SetLogSink(LogNetLine);
  if (auto cfg = config::Load()) SyncIntegrationsFromConfig(*cfg);
  // The faster route to the gateway, chosen while the rest starts.
  tasks_.Spawn([ctx] {
    auto cfg = config::Load();
    if (cfg) net::ProbeTarget(ctx, cfg->APIBaseURL);
  });
  SetUpAgent();
  pdf_.StartLoopbackAPI();
  tasks_.Spawn([this] {
    if (auto started = agent_.StartIfReady(); !started) {
      logging::StdLogf("agent: startup skipped: %v", started.error());
    }
  });
  tasks_.Spawn([this, ctx] {
    if (auto started = translate_.Start(ctx); !started) {
      logging::StdLogf("translate: start failed: %v", started.error());
      return;
    }
    logging::StdLog("translate: service ready");
  });
  tasks_.Spawn([this] { BootstrapApp(); });
  tasks_.Spawn([this, ctx] {
    if (auto started = pdf_.Start(ctx); !started) {
      logging::StdLogf("pdftranslator: start failed: %v", started.error());
    }
  });
}

void App::SetUpAgent() {
  auto dir = config::AppDataDir();
  if (!dir) {
    logging::StdLogf("agent: app data dir: %v", dir.error());
    return;
  }
  const char* home = std::getenv("HOME");
  auto exe = platform::ExecutablePath();
  agent::SupervisorOptions supervisor = options_.agent_supervisor;
  // The service's lines arrive redacted (its token and model key never reach the file).
  if (!supervisor.sink) {
    supervisor.sink = [](std::string_view line) {
      logging::Debug("agent: service output", {"line", std::string(line)});
    };
  }
  agent_.SetUp(AgentSetup{*dir, options_.agent_resources, exe ? *exe : std::string(),
                          std::move(supervisor), home != nullptr ? home : ""});
  SetAgentRestarter([this] { return agent_.Restart(); });
  // A runtime beside the executable makes the installer leave the agent's slot alone.
  if (auto dev = agent_.DevelopmentRuntime()) SetAgentDevRuntime(dev->first, dev->second);
  agent::Status s = agent_.AgentStatus();
  logging::StdLogf("agent: resource state=%s agentVersion=%s claudeVersion=%s resourceVersion=%s",
                   s.State, s.InstalledAgentVersion, s.InstalledClaudeVersion,
                   s.InstalledResourceVersion);
}

void App::ServiceShutdown() {
  // Starts still under way give up and return first: a service stopped before its start task
  // ran would otherwise come up after its stop.
  AppContext().Cancel();
  tasks_.JoinAll();
  if (auto stopped = agent_.Stop(std::chrono::seconds(5)); !stopped) {
    logging::StdLogf("agent: stop failed: %v", stopped.error());
  }
  pdf_.Stop();
  translate_.Stop();
  cli_turns_.Shutdown();
  platform::KillAll();
  logging::StdLog("translate: service stopped");
}

}  // namespace velmdoc::app
