#include "cmdline/install_dir.h"

#include "core/files.h"
#include "core/strings.h"
#include "platform/host.h"

namespace velmdoc::cmdline {

std::string ReadInstallDirFromArgs(const std::vector<std::string>& argv,
                                   std::string_view executable_dir) {
  for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] != "--install-dir") continue;
    // A blank folder would resolve against the working directory; fall back instead.
    std::string_view dir = core::TrimSpace(argv[i + 1]);
    if (!dir.empty()) return std::string(dir);
  }
  return std::string(executable_dir);
}

core::Result<std::string> ExecutableDir() { return core::DirName(TRY(platform::ExecutablePath())); }

}  // namespace velmdoc::cmdline
