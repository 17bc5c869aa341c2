// The proxy that the environment selects for a URL, with the usual exclusions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmdoc::net {

// HTTPS_PROXY / https_proxy for https URLs, HTTP_PROXY / http_proxy for http URLs (upper case
// wins), minus NO_PROXY / no_proxy entries ("*", hosts, ".domain" suffixes, IPs, CIDRs, optional
// ":port"). localhost and loopback addresses never use a proxy. A proxy given without a scheme
// is "http://". nullopt: no proxy.
core::Result<std::optional<std::string>> ProxyFromEnvironment(std::string_view url);

}  // namespace velmdoc::net
