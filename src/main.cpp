// Entry point: picks one of the three modes from the command line. Every mode exits with 0.
//
// The two one-shot modes (uninstall clean-up, install options) do their work and exit; desktop
// mode runs the App in a window, or in browser mode.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/shell/shell.h"
#include "cmdline/install_dir.h"
#include "cmdline/launch_args.h"
#include "cmdline/mode.h"
#include "cmdline/version.h"
#include "pdfcli/command.h"
#include "shellmenu/shellmenu.h"

namespace {

using velmdoc::cmdline::LaunchArgs;

int RunUninstallCleanup() {
  velmdoc::shellmenu::RunUninstallCleanup();
  return 0;
}

// Without a running application only the file-manager entries follow at once; launch at login
// and the local API take effect at the next start.
int RunApplyInstallOptions(const std::string& install_dir) {
  velmdoc::shellmenu::ApplyInstallOptions(install_dir,
                                          velmdoc::shellmenu::SyncContextMenuFromConfig);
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

  if (argv_list.size() > 1 && argv_list[1] == "translate") {
    return velmdoc::pdfcli::RunTranslate({argv_list.begin() + 2, argv_list.end()}, std::cout,
                                         std::cerr);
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
