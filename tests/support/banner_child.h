// Starting a fake server as a child process and reading the address from its first line.
#pragma once

#include <string>

#include "platform/process.h"

namespace velmdoc::testing {

// Starts `process` with its output on a pipe and returns what follows `banner` on its first
// line; fails the current test (and returns "") when that line does not come.
std::string StartAndReadAddress(platform::Process& process, const std::string& banner);

}  // namespace velmdoc::testing
