// Who holds a loopback port: before a credential goes to a local server we started, the
// listening socket must belong to that process or one of its descendants.
#pragma once

#include "core/result.h"

namespace velmdoc::platform {

enum class ListenerOwner {
  kNone,     // nothing listens on the port
  kOurs,     // every listener on the port belongs to the process tree
  kForeign,  // another program listens on the port (perhaps beside ours)
};

// The owner of the TCP listener on loopback (or any address) port `port`, relative to the
// process tree rooted at `pid`.
core::Result<ListenerOwner> FindListenerOwner(int port, int pid);

// A loopback port nothing listens on at the moment of asking.
core::Result<int> PickFreeLoopbackPort();

}  // namespace velmdoc::platform
