// The process-wide registry of children that KillAll reaches (platform/process.h).
#pragma once

#include <cstddef>

namespace velmdoc::platform {

// How many children the registry holds: those with a handle, and those started and not reaped.
std::size_t RegisteredProcessCount();

}  // namespace velmdoc::platform
