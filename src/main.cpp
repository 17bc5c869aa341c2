// Entry point: picks one of the three modes from the command line. Every mode exits with 0.
//
// The work of the two one-shot modes arrives with the installer integration (uninstall
// clean-up, install options); desktop mode runs the App in a window, or in browser mode.

#include <cstdio>
#include <string>
#include <vector>

#include "app/shell/shell.h"
#include "cmdline/install_dir.h"
#include "cmdline/launch_args.h"
#include "cmdline/mode.h"
#include "cmdline/version.h"

namespace {

using velmdoc::cmdline::LaunchArgs;

// Removes what Velmdoc left in the user's profile; comes with the installer integration.
int RunUninstallCleanup() {
  std::fputs("velmdoc: uninstall clean-up is not available in this build yet\n", stderr);
  return 0;
}

// Applies the installer's option file found in `install_dir`; comes with the installer
// integration.
int RunApplyInstallOptions(const std::string& install_dir) {
  std::fputs("velmdoc: applying install options is not available in this build yet\n", stderr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cmdline = velmdoc::cmdline;
  std::vector<std::string> argv_list(argv, argv + argc);

  if (argv_list.size() > 1 && argv_list[1] == "--version") {
    std::string version = std::string(cmdline::kAppName) + " " + std::string(cmdline::kAppVersion);
    std::puts(version.c_str());
    return 0;
  }

  LaunchArgs args = cmdline::Parse(argv_list);
  switch (cmdline::SelectMode(args)) {
    case cmdline::Mode::kUninstallCleanup:
      return RunUninstallCleanup();
    case cmdline::Mode::kApplyInstallOptions: {
      auto exe_dir = cmdline::ExecutableDir();
      return RunApplyInstallOptions(
          cmdline::ReadInstallDirFromArgs(argv_list, exe_dir ? *exe_dir : std::string()));
    }
    case cmdline::Mode::kDesktop: {
      auto shell = velmdoc::app::ParseShellArgs(argv_list);
      if (!shell) {
        std::fputs("velmdoc: --port needs a port number (0-65535)\n", stderr);
        return 2;
      }
      return velmdoc::app::RunDesktop(args, *shell);
    }
  }
  return 0;
}
