// Loads one of our own shared modules into the process. A module stays loaded for the life of
// the process: toolkits such as GTK cannot be unloaded cleanly.
#pragma once

#include <string>

#include "core/result.h"

namespace velmdoc::platform {

// Loads the module at `path`, resolving all of its symbols at once, and returns the address
// of the exported `symbol`.
core::Result<void*> LoadModuleSymbol(const std::string& path, const std::string& symbol);

}  // namespace velmdoc::platform
