// The loopback HTTP API through which other local programs use PDF translation.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "pdftranslator/module.h"
#include "pdftranslator/types.h"

namespace velmdoc::net {
class HttpServer;
}

namespace velmdoc::pdftranslator::httpserver {

inline constexpr char kRoutePrefix[] = "/local/pdfmathtranslate";

// Returns an error when model credentials are missing.
using AuthCheck = std::function<core::Status()>;

struct ServerOptions {
  // The application data directory: the token, the discovery file and uploads live there.
  std::string data_dir;
  // Comment lines that keep event streams alive.
  std::chrono::milliseconds ping_interval{15000};
  // Engine options for an uploaded job; normalized defaults when unset.
  std::function<EngineOptions()> engine_options;
  // Log lines ("pdftranslator: ..."); the standard logger when unset.
  std::function<void(std::string_view)> log;
};

class Server {
 public:
  Server(std::shared_ptr<Module> module, std::string token, ServerOptions options);
  ~Server();  // Shutdown()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetPDFModule(std::shared_ptr<Module> module);
  void SetRuntimeStatus(bool worker_ready, AuthCheck auth_check);

  // Listens on 127.0.0.1 (a port chosen by the system), writes the discovery file and serves on
  // background threads.
  core::Status Start();
  // Ends event streams, waits for requests in progress, then removes the discovery file unless
  // it now belongs to another instance. Idempotent.
  void Shutdown();

  int port() const;
  const std::string& token() const { return token_; }

 private:
  struct Snapshot {
    std::shared_ptr<Module> module;
    bool worker_ready = false;
    AuthCheck auth_check;
  };
  class Routes;

  Snapshot Read() const;
  // Held by an open event stream for its life; null when kMaxEventStreams are open.
  std::shared_ptr<void> TakeStreamSlot();
  void Log(std::string_view line) const;

  const std::string token_;
  const ServerOptions options_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<Module> module_;  // guarded by mu_
  bool worker_ready_ = false;       // guarded by mu_
  AuthCheck auth_check_;            // guarded by mu_

  std::atomic<int> open_streams_{0};

  mutable std::mutex lifecycle_mu_;
  std::unique_ptr<net::HttpServer> http_;  // set by Start; guarded by lifecycle_mu_
  bool shut_down_ = false;                 // guarded by lifecycle_mu_
};

// Loads (or makes) the access token; "httpserver: token: %w" when that fails.
core::Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<Module> module,
                                                ServerOptions options = {});

}  // namespace velmdoc::pdftranslator::httpserver
