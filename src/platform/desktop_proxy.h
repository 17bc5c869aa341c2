// The proxy the desktop session is set to use (the counterpart of the per-user Internet
// Settings on Windows): GNOME's manual proxy where gsettings is available.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmdoc::platform {

// The proxy as "host:port" (or as the URL given), nullopt when none is set or it cannot be read.
std::optional<std::string> DesktopProxy();

// The answer in the output of `gsettings list-recursively org.gnome.system.proxy`: with mode
// 'manual', the https proxy when it has a host, else the http one.
std::optional<std::string> ProxyFromGnomeSettings(std::string_view listing);

}  // namespace velmdoc::platform
