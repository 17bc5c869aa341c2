// Text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace velmdoc::core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUTF8(std::string_view s);

// Removes leading and trailing Unicode white space (as Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);

// Removes every trailing `c`.
std::string_view TrimRightChar(std::string_view s, char c);

// Removes leading and trailing ASCII white space (" \t\r\n\v\f"), for protocol texts.
std::string_view TrimASCIISpace(std::string_view s);

// Lower-cases ASCII letters only.
std::string AsciiLower(std::string_view s);

// `text` with every absolute path ("/a/b/c", also quoted) cut to its last element ("c"), for
// answers to other programs that must not learn where our files live.
std::string WithoutAbsolutePaths(std::string_view text);

}  // namespace velmdoc::core
