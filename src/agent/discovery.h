// agent-connection.json: how other local programs reach the running service. Written 0600 and
// atomically after the ready handshake; removed when that service instance exits.
#pragma once

#include <string>

#include "core/result.h"

namespace velmdoc::agent {

struct Discovery {
  int protocolVersion = 0;
  std::string baseUrl;
  std::string token;
  int pid = 0;
  std::string generation;
};

// Stamps "updatedAt" and replaces the file; the folder is created 0700 when missing.
core::Status WriteDiscovery(const std::string& path, const Discovery& record);

// Removes the file only while it still names `generation`; a missing, unreadable or
// unparsable file is left as it is.
core::Status RemoveDiscovery(const std::string& path, const std::string& generation);

}  // namespace velmdoc::agent
