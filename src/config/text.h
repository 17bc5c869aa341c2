// Small text helpers of the configuration module.
#pragma once

#include <string>
#include <string_view>

namespace velmdoc::config::internal {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUTF8(std::string_view s);

// Removes leading and trailing Unicode white space (as Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);

// Removes every trailing `c`.
std::string_view TrimRightChar(std::string_view s, char c);

}  // namespace velmdoc::config::internal
