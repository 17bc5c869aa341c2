// Which of the three modes a launch runs.
#pragma once

#include "cmdline/launch_args.h"

namespace velmdoc::cmdline {

enum class Mode { kUninstallCleanup, kApplyInstallOptions, kDesktop };

// Uninstall clean-up wins over install options; anything else is the desktop.
Mode SelectMode(const LaunchArgs& args);

}  // namespace velmdoc::cmdline
