// The agent service supervisor: starts one service process, proves it ready through its
// one-line handshake, publishes the discovery file, relaunches it a few times when it dies and
// stops it (tree kill) on request or when its owning context ends.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/signal.h"
#include "core/task_group.h"

namespace velmdoc::agent {

inline constexpr core::ErrorKind kErrServiceNotRunning{"agent: service is not running"};
inline constexpr core::ErrorKind kErrHandshakeTimeout{"agent: ready handshake timed out"};
inline constexpr core::ErrorKind kErrStopTimeout{"agent: timed out stopping service"};

struct ServiceConfig {
  std::string EntryPath;
  std::string ClaudePath;
  std::string LocalToken;  // at least 32 bytes
  std::vector<std::string> Models;
  std::string DefaultModel;  // one of Models, exactly
  std::string ConfigDir;
  std::string WorkspacesDir;
  std::map<std::string, std::string> OpenKestoEnv;
  std::string DiscoveryPath;
};

struct ServiceStatus {
  std::string state = "stopped";  // "stopped", "running" or "broken"
  std::string baseUrl;
  int pid = 0;
  std::string generation;
  std::string error;
};

struct Connection {
  std::string baseUrl;
  std::string token;
  std::vector<std::string> models;
  std::string defaultModel;
  std::string generation;
};

// The secrets of `config` (local token, model service keys) replaced by "[REDACTED]".
std::string Redact(std::string_view text, const ServiceConfig& config);
// "agent exited unexpectedly" without an error, else the error's redacted text.
std::string RedactedError(const std::optional<core::Error>& err, const ServiceConfig& config);

// The process environment of the service: OpenKestoEnv plus its own variables, sorted.
std::vector<std::string> ServiceEnvironment(const ServiceConfig& config);

core::Status ValidateServiceConfig(const ServiceConfig& config);

// 32 random bytes as 64 lower-case hex digits.
core::Result<std::string> NewLocalToken();

struct SupervisorOptions {
  // Receives every (redacted) output line of the service; none discards them.
  std::function<void(std::string_view line)> sink;
  // Told every status the supervision loop sets (relaunched, stopped, broken).
  std::function<void(const ServiceStatus&)> on_status;
  std::chrono::milliseconds ready_timeout{15000};
  std::chrono::milliseconds stop_timeout{5000};
  std::chrono::milliseconds pipe_grace{2000};
  std::chrono::milliseconds relaunch_base_delay{100};
  int max_relaunches = 3;
};

class Supervisor {
 public:
  explicit Supervisor(SupervisorOptions options = {});
  ~Supervisor();  // stops the service and joins its tasks
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Stops what runs, launches, waits for the handshake and writes the discovery file. `ctx`
  // bounds the life of the service.
  core::Status Start(const core::Context& ctx, const ServiceConfig& config);
  core::Status Stop(const core::Context& ctx);
  ServiceStatus Status() const;
  core::Result<Connection> GetConnection() const;

 private:
  struct Running;
  struct Supervision;
  core::Result<std::unique_ptr<Running>> Launch(const core::Context& ctx,
                                                const ServiceConfig& config);
  void Supervise(std::shared_ptr<Supervision> sup, std::unique_ptr<Running> proc);
  // Ends one process's life: waits for its exit and its pipes, removes its discovery file.
  std::optional<core::Error> Reap(Running& proc, const ServiceConfig& config);
  bool SetStatusIfCurrent(const Supervision& sup, const ServiceStatus& status);
  void Finish(const Supervision& sup, const std::string& state, const std::string& error);

  const SupervisorOptions options_;
  mutable std::mutex mu_;
  std::optional<core::Context> cancel_;  // guarded by mu_; the current supervision's context
  std::shared_ptr<core::OneShot> done_;  // guarded by mu_
  ServiceConfig config_;                 // guarded by mu_
  ServiceStatus status_;                 // guarded by mu_
  core::TaskGroup tasks_;
};

}  // namespace velmdoc::agent
