/*
 * Runs the translate sidecar as a child process. Service locates the program once, builds a Server
 * for it, and forwards Start, Stop and Port to it. Server::Start sets state_ to kStarting under
 * mu_, launches and probes outside the lock through Launch and WaitReady, then sets kRunning or
 * kStopped and wakes settled_. Stop and a second Start coordinate through mu_, settled_,
 * stop_requested_ and the attempt_ context, so a Stop during a launch cancels it and the child is
 * killed rather than kept. A failed start drops the Server, so the next Start locates the program
 * again.
 */
#include "translate/service.h"

#include <cstdlib>
#include <utility>

#include "config/config.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "logging/std_log.h"
#include "net/http.h"
#include "net/loopback.h"

namespace velmdoc::translate {
namespace {

using Clock = std::chrono::steady_clock;

// Uses a direct connection for 127.0.0.1. Any transport failure, or any status other than 200,
// counts as not healthy.
bool Healthy(const core::Context& ctx, int port) {
  net::Request req;
  req.url = core::Sprintf("http://127.0.0.1:%d/health", port);
  req.proxy = net::Proxy::Direct();
  auto resp = net::Client().Do(ctx, std::move(req));
  return resp && resp->status == 200;
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {}

Server::~Server() { core::IgnoreError(Stop(), "nobody is left to tell"); }

int Server::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

int Server::Pid() const {
  std::lock_guard lock(mu_);
  // 0 unless the state is kRunning and a process is held.
  return state_ == State::kRunning && cmd_ ? cmd_->Pid() : 0;
}

core::Status Server::Start(const core::Context& ctx) {
  // The attempt gets its own cancellable child context, so Stop can end this launch without
  // cancelling the caller's ctx.
  const core::Context attempt = core::Context::WithCancel(ctx);
  {
    std::unique_lock lock(mu_);
    // A Start that arrives during another waits for it to settle. If that one succeeded, this call
    // returns Ok without launching.
    settled_.wait(lock, [this] { return state_ != State::kStarting; });
    if (state_ == State::kRunning) return core::Ok();
    state_ = State::kStarting;
    attempt_ = attempt;
  }
  auto launched = Launch(attempt);
  std::optional<platform::Process> unwanted;
  {
    std::lock_guard lock(mu_);
    attempt_.reset();
    // The flag is read and reset in one step, so a Stop aimed at this attempt does not carry over
    // to the next one.
    const bool stopped = std::exchange(stop_requested_, false);
    if (launched && !stopped) {
      state_ = State::kRunning;
      port_ = launched->port;
      cmd_.emplace(std::move(launched->process));
    } else {
      state_ = State::kStopped;
      if (launched) unwanted.emplace(std::move(launched->process));
      if (stopped) launched = core::Fail(core::Error("translate server stopped while starting"));
    }
  }
  // Wakes both Starts waiting to begin and a Stop waiting for this attempt to settle.
  settled_.notify_all();
  if (unwanted) {
    unwanted->Kill();
    core::IgnoreError(unwanted->Wait(), "only reaping: how it ended does not matter");
  }
  if (!launched) return core::Fail(launched.error());
  logging::StdLogf("[translate] server started on port %d (pid=%d)", launched->port, launched->pid);
  return core::Ok();
}

// Starts the sidecar on a free port and waits until it is healthy; kills it when it is not.
core::Result<Server::Launched> Server::Launch(const core::Context& ctx) {
  auto port = net::FreeLoopbackPort();
  if (!port) return core::Fail(core::Errorf("cannot find free port: %w", port.error()));
  if (auto made = core::MakeDirs(core::DirName(options_.log_file), 0755); !made) {
    return core::Fail(core::Errorf("cannot create log dir: %w", made.error()));
  }
  std::vector<std::string> args;
  // In development mode the script comes first, e.g. python server.py --port 51234 --log-file
  // <path>.
  if (!options_.program.script.empty()) args.push_back(options_.program.script);
  for (std::string a : {std::string("--port"), std::to_string(*port), std::string("--log-file"),
                        options_.log_file}) {
    args.push_back(std::move(a));
  }
  // Bound to ctx, which is the attempt context when called from Start.
  platform::Process process = platform::CommandContext(ctx, options_.program.program, args);
  // All three standard streams go to null; the sidecar's output reaches only the log file it is
  // given.
  process.options().std_in = platform::Stdio::Null();
  process.options().std_out = platform::Stdio::Null();
  process.options().std_err = platform::Stdio::Null();
  if (auto started = process.Start(); !started) {
    return core::Fail(core::Errorf("failed to start translate server: %w", started.error()));
  }
  if (auto ready = WaitReady(ctx, process, *port); !ready) {
    process.Kill();
    core::IgnoreError(process.Wait(), "only reaping: how it ended does not matter");
    return core::Fail(ready.error());
  }
  // The pid is read before the process is moved into the result.
  const int pid = process.Pid();
  return Launched{std::move(process), *port, pid};
}

// Probes /health until it answers 200. Between probes it waits on the child's exit, so a
// sidecar that dies is noticed at once instead of at the deadline.
core::Status Server::WaitReady(const core::Context& ctx, platform::Process& process, int port) {
  const auto deadline = Clock::now() + options_.ready_timeout;
  // The derived deadline also bounds each probe, so a probe that hangs cannot run past
  // ready_timeout.
  core::Context bounded = core::Context::WithDeadline(ctx, deadline);
  while (!bounded.IsDone()) {
    if (Healthy(bounded, port)) return core::Ok();
    // Waiting on the child is the pause between probes: at most probe_interval (200 ms by
    // default), less if the child exits. 60 s at 200 ms gives at most about 300 probes.
    auto exited = process.Wait(options_.probe_interval);
    // An exit ends the loop at once with the same not-ready error.
    if (exited) break;
  }
  return core::Fail(core::Error("translate server did not become ready within timeout"));
}

core::Status Server::Stop() {
  std::optional<platform::Process> process;
  {
    std::unique_lock lock(mu_);
    // A Start that was waiting for this one may begin when it settles: that one ends too.
    while (state_ == State::kStarting) {
      stop_requested_ = true;
      attempt_->Cancel();
      settled_.wait(lock);
    }
    // Nothing is running, so nothing is killed and no stop line is logged.
    if (state_ != State::kRunning) return core::Ok();
    process = std::move(cmd_);
    // A moved-from optional still holds a value, so it is reset to let Pid and later Stops see no
    // process.
    cmd_.reset();
    state_ = State::kStopped;
    port_ = 0;
  }
  if (process) {
    process->Kill();
    core::IgnoreError(process->Wait(), "only reaping: how it ended does not matter");
  }
  logging::StdLog("[translate] server stopped");
  return core::Ok();
}

Service::Service(std::string working_dir) : working_dir_(std::move(working_dir)) {}

core::Status Service::Start(const core::Context& ctx) {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(mu_);
    // The program is located only when no Server exists, i.e. first use or after a failed start or
    // a Stop.
    if (!server_) {
      auto program = Locate(working_dir_);
      if (!program) return core::Fail(core::Errorf("translate service: %w", program.error()));
      server_ = std::make_shared<Server>(ServerOptions{*program, LogFilePath()});
    }
    server = server_;
  }
  // Waits without the lock: Port and Stop answer meanwhile.
  if (auto started = server->Start(ctx); !started) {
    std::lock_guard lock(mu_);
    // Only the Server this call used is dropped; one put in place meanwhile by Stop or another
    // Start stays.
    if (server_ == server) server_.reset();  // located afresh by the next start
    return core::Fail(core::Errorf("translate service: %w", started.error()));
  }
  return core::Ok();
}

void Service::Stop() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and stopped outside it, so Port and Start do not block on the kill.
    // A Start still running holds its own pointer, which keeps that Server alive.
    server = std::move(server_);
  }
  if (server) core::IgnoreError(server->Stop(), "shutting down: nobody is left to tell");
}

int Service::Port() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->Port() : 0;
}

std::string LogFilePath() {
  if (auto dir = config::AppDataDir()) return core::JoinPath(*dir, "logs/translate-server.log");
  const char* home = std::getenv("HOME");
  return core::JoinPath(home != nullptr ? home : "", ".velmdoc/logs/translate-server.log");
}

}  // namespace velmdoc::translate
