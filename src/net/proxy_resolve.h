// The proxy a gateway request goes through on the proxied route.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/smart_transport.h"

namespace velmdoc::net {

inline constexpr core::ErrorKind kErrBadProxyURL{"smartconn: invalid proxy URL"};

using DesktopProxySource = std::function<std::optional<std::string>()>;

// The environment's proxy for `url` (for an empty URL: for a GET of `site_root`), else the
// desktop's; an answer without "://" gets "http://". kErrBadProxyURL when it does not parse.
core::Result<std::optional<std::string>> ResolveProxyURL(std::string_view url,
                                                         std::string_view site_root,
                                                         const DesktopProxySource& desktop);

// ResolveProxyURL with the built-in gateway site root and the desktop proxy, read once.
ProxyResolver DefaultProxyResolver();

}  // namespace velmdoc::net
