// Desktop mode of the entry point: the App, the framework application (GTK window, or the
// browser backend with --serve or without a display), windows, tray, menu, closing hook and
// updater, then the run loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmdline/launch_args.h"

namespace velmdoc::app {

struct ShellArgs {
  bool serve = false;  // "--serve": browser mode even when a display exists
  int port = 0;        // "--port N" with --serve; 0 lets the system choose
};

// Reads "--serve" and "--port N" from the raw arguments; nullopt for a bad port.
std::optional<ShellArgs> ParseShellArgs(const std::vector<std::string>& argv);

// Runs desktop mode to the end; returns the process exit code.
int RunDesktop(const cmdline::LaunchArgs& args, const ShellArgs& shell);

}  // namespace velmdoc::app
