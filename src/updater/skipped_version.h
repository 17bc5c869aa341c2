// The version the user chose to skip, remembered in the application data folder so that later
// checks do not offer it again; a newer version is offered as usual.
#pragma once

#include <string>

#include "core/result.h"

namespace velmdoc::updater {

inline constexpr char kUpdaterStateFileName[] = "updater-state.json";

// The skipped version, or empty when none is remembered (or the file is unreadable).
std::string SkippedVersion(const std::string& data_dir);
core::Status SkipVersion(const std::string& data_dir, const std::string& version);

}  // namespace velmdoc::updater
