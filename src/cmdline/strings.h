// Small text helpers for argument handling.
#pragma once

#include <string_view>

namespace velmdoc::cmdline {

// Removes leading and trailing Unicode white space (ASCII, NEL, NBSP and the Zs spaces).
std::string_view TrimSpace(std::string_view s);

}  // namespace velmdoc::cmdline
