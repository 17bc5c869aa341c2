#include "translate/service.h"

#include <cstdlib>

#include "config/config.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "logging/std_log.h"
#include "net/http.h"
#include "net/loopback.h"

namespace velmdoc::translate {
namespace {

using Clock = std::chrono::steady_clock;

bool Healthy(const core::Context& ctx, int port) {
  net::Request req;
  req.url = core::Sprintf("http://127.0.0.1:%d/health", port);
  req.proxy = net::Proxy::Direct();
  auto resp = net::Client().Do(ctx, std::move(req));
  return resp && resp->status == 200;
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {}

Server::~Server() { (void)Stop(); }

int Server::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

int Server::Pid() const {
  std::lock_guard lock(mu_);
  return running_ && cmd_ ? cmd_->Pid() : 0;
}

core::Status Server::Start(const core::Context& ctx) {
  std::lock_guard lock(mu_);
  if (running_) return core::Ok();
  auto port = net::FreeLoopbackPort();
  if (!port) return core::Fail(core::Errorf("cannot find free port: %w", port.error()));
  if (auto made = core::MakeDirs(core::DirName(options_.log_file), 0755); !made) {
    return core::Fail(core::Errorf("cannot create log dir: %w", made.error()));
  }
  std::vector<std::string> args;
  if (!options_.program.script.empty()) args.push_back(options_.program.script);
  for (std::string a : {std::string("--port"), std::to_string(*port), std::string("--log-file"),
                        options_.log_file}) {
    args.push_back(std::move(a));
  }
  platform::Process process = platform::CommandContext(ctx, options_.program.program, args);
  process.options().std_in = platform::Stdio::Null();
  process.options().std_out = platform::Stdio::Null();
  process.options().std_err = platform::Stdio::Null();
  if (auto started = process.Start(); !started) {
    return core::Fail(core::Errorf("failed to start translate server: %w", started.error()));
  }
  if (auto ready = WaitReady(ctx, process, *port); !ready) {
    process.Kill();
    (void)process.Wait();
    return ready;
  }
  port_ = *port;
  running_ = true;
  logging::StdLogf("[translate] server started on port %d (pid=%d)", *port, process.Pid());
  cmd_.emplace(std::move(process));
  return core::Ok();
}

// Probes /health until it answers 200. Between probes it waits on the child's exit, so a
// sidecar that dies is noticed at once instead of at the deadline.
core::Status Server::WaitReady(const core::Context& ctx, platform::Process& process, int port) {
  const auto deadline = Clock::now() + options_.ready_timeout;
  core::Context bounded = core::Context::WithDeadline(ctx, deadline);
  while (!bounded.IsDone()) {
    if (Healthy(bounded, port)) return core::Ok();
    auto exited = process.Wait(options_.probe_interval);
    if (exited) break;
  }
  return core::Fail(core::Error("translate server did not become ready within timeout"));
}

core::Status Server::Stop() {
  std::optional<platform::Process> process;
  {
    std::lock_guard lock(mu_);
    if (!running_) return core::Ok();
    process = std::move(cmd_);
    cmd_.reset();
    running_ = false;
    port_ = 0;
  }
  if (process) {
    process->Kill();
    (void)process->Wait();
  }
  logging::StdLog("[translate] server stopped");
  return core::Ok();
}

Service::Service(std::string working_dir) : working_dir_(std::move(working_dir)) {}

core::Status Service::Start(const core::Context& ctx) {
  std::lock_guard lock(mu_);
  if (started_) return core::Ok();
  auto program = Locate(working_dir_);
  if (!program) return core::Fail(core::Errorf("translate service: %w", program.error()));
  auto server = std::make_unique<Server>(ServerOptions{*program, LogFilePath()});
  if (auto started = server->Start(ctx); !started) {
    return core::Fail(core::Errorf("translate service: %w", started.error()));
  }
  server_ = std::move(server);
  started_ = true;
  return core::Ok();
}

void Service::Stop() {
  std::unique_ptr<Server> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
    started_ = false;
  }
  if (server) (void)server->Stop();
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
