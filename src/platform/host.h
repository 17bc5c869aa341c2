// The host's operating system and architecture as sent to servers and used to pick artifacts.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace velmdoc::platform {

std::string_view HostOS();    // "linux"
std::string_view HostArch();  // "amd64", "arm64", ...

// True when `name` names the host's OS or architecture, aliases included
// ("x86_64" and "x64" for amd64, "aarch64" for arm64), compared case-insensitively.
bool MatchesHostOS(std::string_view name);
bool MatchesHostArch(std::string_view name);

// The absolute path of the running executable.
core::Result<std::string> ExecutablePath();

}  // namespace velmdoc::platform
