// The owned engine process: launch, readiness, stop and restart.
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "core/crypto.h"
#include "core/gofmt.h"
#include "logging/std_log.h"
#include "pdftranslator/engine.h"
#include "pdftranslator/engine_config.h"
#include "pdftranslator/engine_internal.h"
#include "pdftranslator/types.h"
#include "platform/listener.h"

namespace velmdoc::pdftranslator {

namespace {

// The application's environment with the engine's entries last; an inherited entry of the
// same name is dropped so that ours is the one the engine sees.
std::vector<std::string> EngineEnvironment(const EngineServiceOptions& o,
                                           const std::string& secret) {
  // The engine's own entries; the per-service secret reaches the engine only through this
  // environment.
  const std::vector<std::pair<std::string, std::string>> ours = {
      {"VELMDOC_ENGINE_HOST", o.Host},
      {"VELMDOC_ENGINE_PORT", std::to_string(o.Port)},
      {"VELMDOC_ENGINE_KIND", o.Kind},
      {"VELMDOC_ENGINE_PARENT_PID", std::to_string(::getpid())},
      {"VELMDOC_ENGINE_LOG", EngineLogPath(o.DataDir)},
      {"VELMDOC_BABELDOC_CACHE", EngineCacheDir(EngineSearchPaths::FromProcess(o.DataDir), o.Kind)},
      {kEngineSecretEnv, secret},
  };
  std::vector<std::string> env;
  for (std::string& entry : platform::CurrentEnvironment()) {
    bool replaced = false;
    for (const auto& [name, value] : ours) {
      // A match needs "NAME=" as the prefix: VELMDOC_ENGINE_PORTX=1 is kept, while
      // VELMDOC_ENGINE_PORT=1 is dropped.
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : ours) env.push_back(name + "=" + value);
  return env;
}

// Go's text for the outcome of waiting on a process.
std::string ExitText(const core::Result<platform::ExitStatus>& st) {
  // A failed wait gives its error text; a successful exit gives "<nil>", the way Go prints a nil
  // error.
  if (!st) return st.error().text();
  if (st->Success()) return "<nil>";
  return platform::ExitText(*st);
}

}  // namespace

core::Result<std::unique_ptr<EngineHTTPWorker>> StartEngineService(const core::Context& ctx,
                                                                   EngineServiceOptions options) {
  // Credentials travel only in each translate request, never in the process environment.
  options.APIKey.clear();
  options.APIBaseURL.clear();
  options.Model.clear();
  // An empty host defaults to IPv4 loopback.
  if (options.Host.empty()) options.Host = "127.0.0.1";
  // 32 random bytes, hex-encoded below into 64 characters.
  auto secret = core::RandomBytes(32);
  if (!secret) return core::Fail(secret.error());
  std::unique_ptr<EngineHTTPWorker> worker(new EngineHTTPWorker(options.Kind, "", options.Timings));
  // A host containing ':' is an IPv6 literal and gets brackets, e.g. ::1 becomes [::1].
  worker->host_ =
      options.Host.find(':') != std::string::npos ? "[" + options.Host + "]" : options.Host;
  // Port 0 means LaunchLocked picks a fresh free port for every launch.
  worker->fixed_port_ = options.Port != 0;
  worker->port_ = options.Port;
  worker->secret_ = core::HexEncode(*secret);
  worker->options_ = std::move(options);
  // The process is launched and waited on until ready before the worker is returned; on failure
  // the worker is destroyed.
  if (auto st = worker->EnsureStarted(ctx); !st) return core::Fail(st.error());
  return worker;
}

// True only when a process was launched and its waiter has seen it exit.
bool EngineHTTPWorker::ProcessExitedLocked() const {
  return process_done_ != nullptr && process_done_->IsSet();
}

core::Status EngineHTTPWorker::EnsureStarted(const core::Context& ctx) {
  std::lock_guard lock(cmd_mu_);
  if (auto err = ctx.Err()) return core::Fail(*err);
  if (stopped_) return core::Fail(core::Error("pdftranslator: engine service is closed"));
  // Without service options there is no process to manage.
  if (!options_) return core::Ok();
  // A failed earlier stop leaves needs_cleanup_ set; that process must be gone before a new one is
  // launched.
  if (needs_cleanup_) {
    if (auto st = StopProcessLocked(); !st) {
      return core::Fail(core::Errorf("上次翻译进程尚未清理完成: %w", st.error()));
    }
    needs_cleanup_ = false;
  }
  // A live process is reused; an exited one is forgotten and a new one is launched.
  if (cmd_) {
    if (!ProcessExitedLocked()) return core::Ok();
    cmd_.reset();
    process_done_.reset();
    owned_pid_ = 0;
  }
  TRY(LaunchLocked());
  return WaitReadyLocked(ctx);
}

core::Status EngineHTTPWorker::EnsureProvenEngine(const core::Context& ctx) {
  TRY(EnsureStarted(ctx));
  core::Status proven = ProveListener();
  // Retries only when the port is not fixed and the failure is kErrForeignListener; success and
  // any other error return as they are.
  if (proven || fixed_port_ || !proven.error().Is(kErrForeignListener)) return proven;
  // Another program took the port beside our engine: leave both there and start anew.
  auto [owned, stopped] = StopForRetry();
  if (!stopped) return core::Fail(core::Errorf("翻译进程清理失败: %w", stopped.error()));
  // One retry only: the relaunch picks a new free port, and a second foreign listener is returned
  // as an error.
  TRY(EnsureStarted(ctx));
  return ProveListener();
}

core::Status EngineHTTPWorker::LaunchLocked() {
  // A fixed port would go to whoever binds it first: a free one for every launch, checked
  // before each use.
  if (!fixed_port_) {
    options_->Port = TRY(platform::PickFreeLoopbackPort());
    port_ = options_->Port;
  }
  const EngineServiceOptions& o = *options_;
  std::string program;
  std::vector<std::string> args;
  // A binary path wins; otherwise python runs the script, with the script placed before the other
  // arguments.
  if (!o.BinaryPath.empty()) {
    program = o.BinaryPath;
    args = o.args;
  } else if (!o.PythonPath.empty() && !o.ScriptPath.empty()) {
    program = o.PythonPath;
    args.push_back(o.ScriptPath);
    args.insert(args.end(), o.args.begin(), o.args.end());
  } else {
    return core::Fail(
        core::Error("pdftranslator: binary or python/script path required for engine service"));
  }
  auto proc = std::make_shared<platform::Process>(platform::Command(program, args));
  platform::ProcessOptions& po = proc->options();
  po.env = EngineEnvironment(o, secret_);
  po.std_in = platform::Stdio::Null();
  po.std_out = platform::Stdio::Null();
  po.std_err = o.Stderr.value_or(platform::Stdio::Inherit());
  if (auto st = proc->Start(); !st) {
    return core::Fail(core::Errorf("pdftranslator: start engine: %w", st.error()));
  }
  auto done = std::make_shared<core::OneShot>();
  // The waiter thread reaps the process and sets `done`; the rest of the worker learns of the exit
  // only through this signal.
  bool spawned = waiters_.Spawn([proc, done] {
    auto st = proc->Wait();
    logging::StdLogf("pdftranslator: engine pid=%d exited: %v", proc->Pid(), ExitText(st));
    done->Set();
  });
  if (!spawned) {
    // The worker is being destroyed; nothing may outlive it.
    proc->Kill();
    core::IgnoreError(proc->Wait(timings_.exit_wait), "killed already; the wait only reaps it");
    return core::Fail(core::Error("pdftranslator: engine service is closed"));
  }
  // Recorded only once the waiter is running, so every recorded process has a waiter.
  owned_pid_ = proc->Pid();
  cmd_ = std::move(proc);
  process_done_ = std::move(done);
  return core::Ok();
}

core::Status EngineHTTPWorker::WaitReadyLocked(const core::Context& ctx) {
  core::Context ready = core::Context::WithTimeout(ctx, timings_.ready_timeout);
  // The local copy keeps the signal alive after process_done_ is reset below.
  std::shared_ptr<core::OneShot> done = process_done_;
  engine_internal::Waker waker;
  waker.Watch(ready.Done());
  waker.Watch(*done);
  for (;;) {
    // Each probe has its own short timeout inside the overall ready bound.
    core::Context probe = core::Context::WithTimeout(ready, timings_.health_probe);
    bool healthy = Health(probe).has_value();
    probe.Cancel();
    if (healthy) {
      ready.Cancel();
      return core::Ok();
    }
    // Sleeps for at most ready_retry; a process exit or the end of the ready bound wakes it early.
    waker.WaitFor(timings_.ready_retry);
    // Exit is checked before the timeout, so an engine that died is reported as exited, not as
    // unready.
    if (done->IsSet()) {
      cmd_.reset();
      process_done_.reset();
      owned_pid_ = 0;
      ready.Cancel();
      return core::Fail(core::Error("pdftranslator: engine exited during startup"));
    }
    if (auto err = ready.Err()) {
      core::IgnoreError(StopProcessLocked(), "the start-up failure is the one reported");
      return core::Fail(core::Errorf("pdftranslator: engine did not become ready: %w", *err));
    }
  }
}

core::Status EngineHTTPWorker::StopProcessLocked() {
  // Kills and waits only when the process is still running; an absent or already exited process is
  // just forgotten.
  if (cmd_ && !ProcessExitedLocked()) {
    logging::StdLogf("pdftranslator: stopping owned engine pid=%d and its child processes",
                     cmd_->Pid());
    // The whole tree: an engine's workers must not survive it.
    cmd_->Kill();
    // Waits up to exit_wait for the waiter thread to see the exit.
    if (!process_done_->WaitFor(timings_.exit_wait)) {
      // Still recorded, so that a later stop tries again.
      return core::Fail(core::Error("engine process did not exit after termination"));
    }
  }
  cmd_.reset();
  process_done_.reset();
  owned_pid_ = 0;
  return core::Ok();
}

std::pair<bool, core::Status> EngineHTTPWorker::StopForRetry() {
  std::lock_guard lock(cmd_mu_);
  if (!options_) return {false, core::Ok()};
  // Set before stopping, so a failed stop makes EnsureStarted retry the cleanup before any new
  // launch.
  needs_cleanup_ = true;
  core::Status st = StopProcessLocked();
  if (st) needs_cleanup_ = false;
  // owned is true whenever the worker has launch options, even when the stop failed.
  return {true, st};
}

core::Status EngineHTTPWorker::Stop() {
  std::lock_guard lock(cmd_mu_);
  // After this, every EnsureStarted fails, so no new process is launched.
  stopped_ = true;
  return StopProcessLocked();
}

}  // namespace velmdoc::pdftranslator
