// Loopback addresses, for servers that answer local peers only.
#pragma once

#include <string_view>

#include "core/result.h"

namespace velmdoc::net {

// True when `host` parses as an IP address on the loopback network (127.0.0.0/8, ::1, or an
// IPv4-mapped 127.x address).
bool IsLoopbackIP(std::string_view host);

}  // namespace velmdoc::net

namespace velmdoc::net {

// A TCP port on 127.0.0.1 that the system reported free a moment ago.
core::Result<int> FreeLoopbackPort();

}  // namespace velmdoc::net
