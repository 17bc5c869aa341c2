// Switches the agent local API on and off from the configuration (cli_enabled, cli_port,
// cli_token) and reports its status to the front end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agentapi/server.h"
#include "config/config.h"

namespace velmdoc::agentapi {

// What GetCLIStatus answers.
struct CLIStatus {
  bool enabled = false;
  std::int64_t port = 0;
  std::string token;
  std::string baseUrl;  // "http://127.0.0.1:<port>" when enabled with a port, else empty
};
CLIStatus StatusOf(const config::Config& cfg);

class LocalAPI {
 public:
  using SaveFn = std::function<core::Status(const config::Config&)>;
  explicit LocalAPI(std::shared_ptr<Backend> backend, SaveFn save = config::Save);
  ~LocalAPI();  // Stop()

  // On: makes and stores a token when there is none, listens on cli_port when that is free
  // (else on a free port) and stores the port; a changed token or port restarts the server.
  // Off: stops it. `cfg` comes back with the token and port filled in.
  void Sync(config::Config& cfg);
  void Stop();
  int port() const;  // 0 when stopped

 private:
  void Restart(const std::string& token, int preferred_port);

  const std::shared_ptr<Backend> backend_;
  const SaveFn save_;
  mutable std::mutex mu_;
  std::unique_ptr<Server> server_;  // guarded by mu_
};

}  // namespace velmdoc::agentapi
