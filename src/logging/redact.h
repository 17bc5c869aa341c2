// Redaction of secrets from text that leaves the process's control (a child's output lines).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmdoc::logging {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// `text` with every occurrence of each non-empty secret replaced by "[REDACTED]", secrets taken
// in the order given.
std::string Redact(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace velmdoc::logging
