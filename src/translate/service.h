// The translate sidecar: an auxiliary server started on a free loopback port at start-up and
// stopped at shutdown. Nothing else talks to it; a missing sidecar is only logged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "platform/process.h"
#include "translate/locate.h"

namespace velmdoc::translate {

struct ServerOptions {
  SidecarProgram program;
  std::string log_file;  // handed to the sidecar for its own log
  std::chrono::milliseconds ready_timeout{60'000};
  std::chrono::milliseconds probe_interval{200};
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();  // Stop()

  // Starts the sidecar as a registered child bound to `ctx` and waits until GET /health answers
  // 200; a sidecar that exits or is not ready in time is killed. The wait holds no lock: Port
  // and Pid answer 0 meanwhile, a second Start waits for the first, and Stop ends it.
  core::Status Start(const core::Context& ctx);
  core::Status Stop();
  int Port() const;
  int Pid() const;  // 0 when not running

 private:
  enum class State { kStopped, kStarting, kRunning };

  struct Launched {
    platform::Process process;
    int port = 0;
    int pid = 0;
  };
  core::Result<Launched> Launch(const core::Context& ctx);
  core::Status WaitReady(const core::Context& ctx, platform::Process& process, int port);

  const ServerOptions options_;
  mutable std::mutex mu_;
  std::condition_variable settled_;       // state_ left kStarting
  State state_ = State::kStopped;         // guarded by mu_
  std::optional<core::Context> attempt_;  // guarded by mu_; set while kStarting
  bool stop_requested_ = false;           // guarded by mu_; Stop came while kStarting
  int port_ = 0;                          // guarded by mu_
  std::optional<platform::Process> cmd_;  // guarded by mu_
};

// The process-wide sidecar: located at the first Start, stopped by Stop.
class Service {
 public:
  // `working_dir` is where development and beside-the-program candidates are looked for.
  explicit Service(std::string working_dir);
  core::Status Start(const core::Context& ctx);
  void Stop();
  int Port() const;

 private:
  const std::string working_dir_;
  mutable std::mutex mu_;
  std::shared_ptr<Server> server_;  // guarded by mu_; set while starting or running
};

// AppDataDir()/logs/translate-server.log, else ~/.velmdoc/logs/translate-server.log.
std::string LogFilePath();

}  // namespace velmdoc::translate
