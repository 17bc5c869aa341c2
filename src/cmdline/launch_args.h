// The parsed command line.
#pragma once

#include <string>
#include <vector>

namespace velmdoc::cmdline {

struct LaunchArgs {
  std::vector<std::string> Files{};    // "--convert" values and bare path-like arguments
  std::vector<std::string> Folders{};  // "--convert-folder" values
  bool TrayOnly = false;
  bool ApplyInstallOptions = false;
  bool UninstallCleanup = false;

  friend bool operator==(const LaunchArgs&, const LaunchArgs&) = default;
};

// Parses the process arguments, program name included. Unknown switches are ignored.
LaunchArgs Parse(const std::vector<std::string>& argv);

}  // namespace velmdoc::cmdline
