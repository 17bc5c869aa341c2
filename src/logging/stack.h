// The calling thread's stack, for error reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmdoc::logging {

struct StackFrame {
  std::string function;
  std::string module;
  std::uintptr_t address;
};

// Frames of the calling thread, innermost first, skipping `skip` frames.
std::vector<StackFrame> CurrentStack(int skip = 0);

}  // namespace velmdoc::logging
