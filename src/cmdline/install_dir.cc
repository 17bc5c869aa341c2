#include "cmdline/install_dir.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/strings.h"
#include "core/files.h"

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

core::Result<std::string> ExecutableDir() {
  constexpr const char* kSelf = "/proc/self/exe";
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(kSelf, buf.data(), buf.size());
  if (n < 0) return core::Fail(core::Error::FromErrno("readlink", kSelf, errno));
  if (static_cast<std::size_t>(n) >= buf.size()) {
    return core::Fail(core::Error::FromErrno("readlink", kSelf, ENAMETOOLONG));
  }
  buf.resize(static_cast<std::size_t>(n));
  return core::DirName(buf);
}

}  // namespace velmdoc::cmdline
