/*
 * Maps the parsed flags to a mode, checking uninstall clean-up before install options.
 */
#include "cmdline/mode.h"

namespace velmdoc::cmdline {

Mode SelectMode(const LaunchArgs& args) {
  if (args.UninstallCleanup) return Mode::kUninstallCleanup;
  if (args.ApplyInstallOptions) return Mode::kApplyInstallOptions;
  return Mode::kDesktop;
}

}  // namespace velmdoc::cmdline
