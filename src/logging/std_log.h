// The standard logger: plain lines on standard error, "YYYY/MM/DD HH:MM:SS " + text.
#pragma once

#include <string_view>

#include "core/gofmt.h"

namespace velmdoc::logging {

// Writes one line (a line feed is added unless the text ends with one).
void StdLog(std::string_view text);

template <typename... A>
void StdLogf(std::string_view format, const A&... args) {
  StdLog(core::Sprintf(format, args...));
}

}  // namespace velmdoc::logging
