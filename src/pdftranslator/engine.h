// The engine worker: owns (or talks to) one engine process over loopback HTTP.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/signal.h"
#include "core/task_group.h"
#include "net/http.h"
#include "pdftranslator/worker.h"
#include "platform/process.h"

namespace velmdoc::pdftranslator {

// A per-launch secret in the environment of an engine we start, sent back on every request;
// our own engine requires it, engines that know nothing of it ignore the header.
inline constexpr char kEngineSecretEnv[] = "VELMDOC_ENGINE_SECRET";
inline constexpr char kEngineSecretHeader[] = "X-Velmdoc-Engine-Secret";
// The port of an engine we started is held by a program outside the process tree we started.
inline constexpr core::ErrorKind kErrForeignListener{
    "pdftranslator: engine port held by another program"};

// The waits of a worker; tests shorten them.
struct EngineTimings {
  std::chrono::milliseconds ready_timeout{60'000};
  std::chrono::milliseconds ready_retry{100};
  std::chrono::milliseconds health_probe{1'000};
  std::chrono::milliseconds progress_poll{2'000};
  std::chrono::milliseconds cancel_interval{200};
  std::chrono::milliseconds cancel_timeout{500};
  std::chrono::milliseconds kill_after{2'000};
  std::chrono::milliseconds exit_wait{5'000};
};

struct EngineServiceOptions {
  std::string Kind;
  std::string PythonPath;
  std::string ScriptPath;
  std::string BinaryPath;
  std::string Host;
  int Port = 0;  // 0: a free loopback port, picked again at every launch
  std::string APIKey;
  std::string APIBaseURL;
  std::string Model;
  // The application data directory: the engine's log and cache live there (empty: elsewhere).
  std::string DataDir;
  // Where the engine's standard error goes; this process's standard error when absent.
  std::optional<platform::Stdio> Stderr;
  std::vector<std::string> args;
  EngineTimings Timings;
};

class EngineHTTPWorker : public FullPipelineWorker {
 public:
  ~EngineHTTPWorker() override;  // stops an owned process and joins its tasks

  const std::string& Kind() const { return kind_; }
  // For an engine we start: at its current port.
  std::string BaseURL() const;

  core::Status CancelJob(const core::Context& ctx, const std::string& job_id) override;
  core::Status Health(const core::Context& ctx) override;
  core::Status RunFull(const core::Context& ctx, const FullPipelineRequest& request,
                       const ProgressCallback& progress) override;

  // Stops the owned process for good; later runs fail.
  core::Status Stop();

  // The pid of the owned process while one is recorded, else 0.
  int OwnedPid();

 private:
  friend std::unique_ptr<EngineHTTPWorker> NewEngineHTTPWorker(std::string, std::string,
                                                               EngineTimings);
  friend core::Result<std::unique_ptr<EngineHTTPWorker>> StartEngineService(const core::Context&,
                                                                            EngineServiceOptions);

  EngineHTTPWorker(std::string kind, std::string base_url, EngineTimings timings);

  core::Status EnsureStarted(const core::Context& ctx);
  // EnsureStarted, and when another program holds the port of the engine we started, a new
  // engine on a fresh port.
  core::Status EnsureProvenEngine(const core::Context& ctx);
  core::Status LaunchLocked();
  core::Status WaitReadyLocked(const core::Context& ctx);
  core::Status StopProcessLocked();
  // (owned, outcome of the stop)
  std::pair<bool, core::Status> StopForRetry();
  bool ProcessExitedLocked() const;
  // A request to the engine, with the launch secret when there is one.
  net::Request NewRequest(std::string method, std::string_view path) const;
  // For an engine we started: the listener on its port must belong to its process tree
  // before anything (the secret, credentials) is sent there.
  core::Status ProveListener();

  const std::string kind_;
  const std::string base_url_;  // of an engine we do not start
  const EngineTimings timings_;
  net::Client http_;
  std::string host_;          // of an engine we start; set before the first launch
  bool fixed_port_ = false;   // the options named a port: kept for every launch
  std::atomic<int> port_{0};  // of an engine we start; set by each launch
  std::string secret_;        // of an engine we start; set before the first launch
  std::atomic<int> owned_pid_{0};
  std::atomic<bool> foreign_logged_{false};

  std::mutex run_mu_;  // one RunFull at a time

  std::mutex cmd_mu_;
  std::optional<EngineServiceOptions> options_;  // guarded by cmd_mu_
  std::shared_ptr<core::OneShot> process_done_;  // guarded by cmd_mu_
  bool stopped_ = false;                         // guarded by cmd_mu_
  bool needs_cleanup_ = false;                   // guarded by cmd_mu_
  std::shared_ptr<platform::Process> cmd_;       // guarded by cmd_mu_

  core::TaskGroup waiters_;  // one per launched process; declared last so it joins first
};

// A worker for an engine it does not own: it never starts or stops a process.
std::unique_ptr<EngineHTTPWorker> NewEngineHTTPWorker(std::string kind, std::string base_url,
                                                      EngineTimings timings = {});

// Launches the engine described by `options` and waits until it answers.
core::Result<std::unique_ptr<EngineHTTPWorker>> StartEngineService(const core::Context& ctx,
                                                                   EngineServiceOptions options);

}  // namespace velmdoc::pdftranslator
