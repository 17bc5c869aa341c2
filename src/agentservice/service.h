// The service: settings, records, model client, MCP servers and the HTTP API on 127.0.0.1.
#pragma once

#include <memory>

#include "agentservice/interactions.h"
#include "agentservice/mcp.h"
#include "agentservice/model.h"
#include "agentservice/records.h"
#include "agentservice/settings.h"
#include "agentservice/turn.h"
#include "net/http_server.h"

namespace velmdoc::agentservice {

class Service {
 public:
  static core::Result<std::unique_ptr<Service>> Open(Settings settings);
  ~Service();

  // Binds a free loopback port and serves in the background.
  core::Status Start();
  int port() const { return server_.port(); }
  void Stop();

 private:
  explicit Service(Settings settings);

  Settings settings_;
  std::unique_ptr<RecordStore> store_;
  std::unique_ptr<ModelClient> model_;
  std::unique_ptr<McpHub> mcp_;
  Interactions interactions_;
  TurnDeps deps_;
  net::HttpServer server_;
};

// Registers the API on `server`; every call but capabilities needs the bearer token.
void InstallRoutes(net::HttpServer& server, const Settings& settings, RecordStore& store,
                   McpHub& mcp, Interactions& interactions, const TurnDeps& deps);

}  // namespace velmdoc::agentservice
