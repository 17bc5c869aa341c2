/*
 * Starts desktop helper programs detached from this process: xdg-open for files and URLs, and
 * gdbus calling FileManager1.ShowItems to select a path in the file manager. StartDetached
 * resolves the program through PATH, forks twice so the program runs in a new session outside this
 * process's tree, and reaps only the short-lived middle child; whether exec then succeeds is not
 * reported. RevealInFileManager falls back to opening the containing folder when no session bus or
 * gdbus exists, or when the call cannot be started.
 */
#include "platform/shell.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "core/files.h"
#include "core/gofmt.h"

extern char** environ;

namespace velmdoc::platform {
namespace {

std::string FileURL(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string FindInPath(const std::string& program) {
  // A name containing a slash is returned as given, without an executable check.
  if (program.find('/') != std::string::npos) return program;
  const char* path = getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t i = 0;
  // The <= bound lets an empty final entry, such as after a trailing colon, still be tried.
  while (i <= dirs.size()) {
    std::size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    std::string candidate = core::JoinPath(dirs.substr(i, j - i), program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    i = j + 1;
  }
  return {};
}

core::Status StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return core::Fail(core::Error("shell: nothing to start"));
  std::string exe = FindInPath(argv[0]);
  if (exe.empty()) return core::Fail(core::Errorf("shell: %s not found", argv[0]));
  // Everything the children touch is prepared before fork: only async-signal-safe calls after.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    if (devnull >= 0) ::close(devnull);
    return core::Fail(core::Error::FromErrno("fork", exe, err));
  }
  if (child == 0) {
    ::setsid();
    // The middle child exits at once, so the grandchild that runs the program is orphaned rather
    // than left as a descendant of this process.
    if (::fork() != 0) ::_exit(0);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execve(exe.c_str(), args.data(), environ);
    ::_exit(127);
  }
  if (devnull >= 0) ::close(devnull);
  int status = 0;
  // Waits only for the middle child, which exits right after its fork, so this does not wait for
  // the started program.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return core::Ok();
}

core::Status OpenWithDefault(const std::string& path_or_url) {
  return StartDetached({"xdg-open", path_or_url});
}

core::Status RevealInFileManager(const std::string& path) {
  const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus && *bus && !FindInPath("gdbus").empty()) {
    // The items argument is GVariant text for an array holding one file URL; the empty last
    // argument is the startup id that ShowItems also takes.
    std::string items = "['" + FileURL(path) + "']";
    auto started = StartDetached({"gdbus", "call", "--session", "--dest",
                                  "org.freedesktop.FileManager1", "--object-path",
                                  "/org/freedesktop/FileManager1", "--method",
                                  "org.freedesktop.FileManager1.ShowItems", items, ""});
    // Any failure to start gdbus falls through to opening the folder instead.
    if (started) return started;
  }
  return OpenWithDefault(core::DirName(path));
}

}  // namespace velmdoc::platform
