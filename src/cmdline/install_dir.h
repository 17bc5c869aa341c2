// Where the installer's option file lives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velmdoc::cmdline {

// The folder given after "--install-dir" (trimmed), else `executable_dir` (may be empty).
std::string ReadInstallDirFromArgs(const std::vector<std::string>& argv,
                                   std::string_view executable_dir);

// The folder that holds the running executable.
core::Result<std::string> ExecutableDir();

}  // namespace velmdoc::cmdline
