// The serve backend's loopback HTTP front: the embedded front end and the bridge.
//   GET  /                 index.html; "/?token=T" sets the token cookie and redirects to "/"
//   GET  /<file>           an embedded file (404 when there is none)
//   POST /bridge/call      a bound-method call (Bearer token or cookie)
//   GET  /bridge/events    native events as server-sent events, ": ping" every 15 s
//   POST /bridge/emit      {"name", "data"}: an event from the page to native handlers
// Every request needs Host 127.0.0.1:<port> or localhost:<port>; a POST with a foreign Origin
// is refused.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.h"
#include "desktop/application.h"
#include "net/http_server.h"

namespace velmdoc::desktop::serve {

struct BridgeHttpOptions {
  int port = 0;
  std::string token;
  AssetLookup assets;
  bridge::Registry* registry = nullptr;
  bridge::Events* events = nullptr;
  // Called on a worker thread for each event a page emits.
  std::function<void(const std::string& name, const nlohmann::json& data)> on_page_event;
  std::chrono::seconds ping_interval{15};
};

class BridgeHttp {
 public:
  explicit BridgeHttp(BridgeHttpOptions options);
  ~BridgeHttp();

  core::Status Start();
  int port() const { return server_.port(); }
  // Ends event streams and stops the server.
  void Stop();

  // The cookie that carries the token; named per port because cookies ignore ports.
  std::string CookieName() const;

 private:
  struct Fallbacks;  // an empty registry and event bus when the options give none
  void Routes();
  bool Authorized(const net::ServerRequest& req) const;
  void ServeAsset(const net::ServerRequest& req, net::ServerResponse& res) const;

  const BridgeHttpOptions options_;
  std::unique_ptr<Fallbacks> fallbacks_;
  bridge::Registry* registry_;
  bridge::Events* events_;
  net::HttpServer server_;
};

}  // namespace velmdoc::desktop::serve
