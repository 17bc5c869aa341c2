// Route registration of the loopback API (internal to the server).
#pragma once

#include "net/http_server.h"
#include "pdftranslator/httpserver/server.h"

namespace velmdoc::pdftranslator::httpserver {

class Server::Routes {
 public:
  // Registers the request guards and every route under kRoutePrefix on `http`.
  static void Register(Server& server, net::HttpServer& http);
};

}  // namespace velmdoc::pdftranslator::httpserver
