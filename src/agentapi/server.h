// The agent local API: a small token-protected HTTP API on 127.0.0.1 for other local agents.
//   /health          any method   {"ok": true, "service": "velmdoc-agent"}
//   /tasks           GET          the backend's task list
//   /files           POST         {"paths": [...], "group": "..."} -> {"added": n}
//   /convert/start   POST         {"outputDir", "preserveStructure", "group"} -> {"started": true}
// A request needs a loopback peer, Host 127.0.0.1:<port> or localhost:<port>, no foreign Origin
// (403), and the token as "Authorization: Bearer T" or "X-Velmdoc-Token: T" (401).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agentapi/backend.h"
#include "core/result.h"

namespace velmdoc::net {
class HttpServer;
}

namespace velmdoc::agentapi {

// 24 random bytes as 48 lower-case hexadecimal digits.
core::Result<std::string> NewToken();

// True for an address in 127.0.0.0/8, "::1" or an IPv4-mapped loopback address.
bool IsLoopbackAddress(std::string_view addr);

class Server {
 public:
  Server(std::shared_ptr<Backend> backend, std::string token);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port). When already running, returns its port.
  core::Result<int> Start(int port = 0);
  // Graceful stop; idempotent.
  void Stop();
  int port() const;
  const std::string& token() const { return token_; }

 private:
  void Routes(net::HttpServer& http);

  const std::shared_ptr<Backend> backend_;
  const std::string token_;
  mutable std::mutex mu_;
  std::unique_ptr<net::HttpServer> http_;  // guarded by mu_
  int port_ = 0;                           // guarded by mu_
};

}  // namespace velmdoc::agentapi
