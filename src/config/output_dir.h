// Where converted and translated files go by default.
#pragma once

#include <string>

#include "config/config.h"
#include "core/result.h"

namespace velmdoc::config {

// $USERPROFILE, else the user's home directory, joined with "Downloads" and "Velmdoc".
core::Result<std::string> DefaultOutputDir();

// `LastOutputDir` when set, else DefaultOutputDir(), else (on error) an empty text.
std::string ResolveOutputDir(const Config& cfg);

}  // namespace velmdoc::config
