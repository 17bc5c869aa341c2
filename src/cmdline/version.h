// Built-in identity of this build.
#pragma once

#include <string_view>

namespace velmdoc::cmdline {

inline constexpr std::string_view kAppName = "Velmdoc";
inline constexpr std::string_view kAppVersion = "1.2.20";
inline constexpr std::string_view kBuildTime = "2026-11-18T19:43:41-08:00";

}  // namespace velmdoc::cmdline
