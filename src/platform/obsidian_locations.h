// Where Obsidian keeps its own configuration file ("obsidian.json") on this system.
#pragma once

#include <string>
#include <vector>

namespace velmdoc::platform {

// Every place the file may be, most usual first (a packaged install keeps its own copy).
std::vector<std::string> ObsidianConfigFiles();

}  // namespace velmdoc::platform
