/*
 * Keeps the local CLI API server in step with the configuration. Sync stops the server when the
 * API is disabled, creates and saves a token when none is set, restarts the server when its token
 * or requested port differs, and writes back the port actually bound. Restart tries the preferred
 * port and then any free port.
 */
#include "agentapi/local_api.h"

#include "core/gofmt.h"
#include "core/strings.h"
#include "logging/std_log.h"

namespace velmdoc::agentapi {
namespace {

// Ports out of range become 0, which asks for any free port; both 70000 and -1 give 0.
int PreferredPort(std::int64_t port) {
  return port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
}

}  // namespace

CLIStatus StatusOf(const config::Config& cfg) {
  CLIStatus status{cfg.CLIEnabled, cfg.CLIPort, cfg.CLIToken, ""};
  if (cfg.CLIEnabled && cfg.CLIPort > 0) {
    status.baseUrl = core::Sprintf("http://127.0.0.1:%d", static_cast<int>(cfg.CLIPort));
  }
  return status;
}

LocalAPI::LocalAPI(std::shared_ptr<Backend> backend, SaveFn save)
    : backend_(std::move(backend)), save_(std::move(save)) {}

LocalAPI::~LocalAPI() { Stop(); }

int LocalAPI::port() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->port() : 0;
}

void LocalAPI::Stop() {
  std::lock_guard lock(mu_);
  server_.reset();
}

void LocalAPI::Sync(config::Config& cfg) {
  std::lock_guard lock(mu_);
  if (!cfg.CLIEnabled) {
    server_.reset();
    return;
  }
  if (core::TrimSpace(cfg.CLIToken).empty()) {
    auto token = NewToken();
    if (!token) {
      logging::StdLogf("local api: %v", token.error());
      return;
    }
    cfg.CLIToken = *token;
    if (auto saved = save_(cfg); !saved)
      logging::StdLogf("local api: token not saved: %v", saved.error());
  }
  const std::string token(core::TrimSpace(cfg.CLIToken));
  const int preferred = PreferredPort(cfg.CLIPort);
  // A replaced token must stop working at once, and a new port must be the one that answers.
  bool stale =
      server_ && (server_->token() != token || (preferred != 0 && server_->port() != preferred));
  // A failed restart leaves no server, and the next Sync tries again.
  if (!server_ || stale) Restart(token, preferred);
  if (!server_) return;
  // After a fallback the bound port is saved, so the next Sync asks for that port and does not
  // restart. Example: configured 0, bound 41000, saved 41000.
  if (server_->port() != cfg.CLIPort) {
    cfg.CLIPort = server_->port();
    if (auto saved = save_(cfg); !saved)
      logging::StdLogf("local api: port not saved: %v", saved.error());
  }
}

void LocalAPI::Restart(const std::string& token, int preferred_port) {
  server_.reset();
  auto server = std::make_unique<Server>(backend_, token);
  auto port = server->Start(preferred_port);
  // Only a failed preferred port gets a second attempt, which asks for any port.
  if (!port && preferred_port != 0) port = server->Start(0);
  if (!port) {
    logging::StdLogf("local api: start failed: %v", port.error());
    return;
  }
  server_ = std::move(server);
}

}  // namespace velmdoc::agentapi
