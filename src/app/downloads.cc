/*
 * Puts copies of translation results into the user's Downloads folder. The home folder comes from
 * $HOME or, failing that, the password database. The copy's name is the source file name with a
 * kind suffix, made unique by probing numbered names with lstat. The bytes are then copied, synced
 * and closed with every step checked. DownloadFileName builds the name, and CopyToDownloads joins
 * it to the folder and calls UniqueDownloadPath.
 */
#include "app/downloads.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/files.h"
#include "core/gofmt.h"
#include "core/unique_fd.h"

namespace velmdoc::app {
namespace {

// Candidates tried before giving up when names keep being taken or unreadable.
constexpr int kMaxNameAttempts = 10000;

core::Result<std::string> HomeDir() {
  // A non-empty $HOME wins; otherwise the password entry of the real user id is read with a 16 KiB
  // buffer, and an empty home field counts as none.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return core::Fail(core::Error("$HOME is not defined"));
}

// A name is free only when lstat says it does not exist; any other failure counts as taken.
bool NameIsFree(const std::string& path) {
  struct stat st {};
  // errno is read only after lstat fails; a failure such as EACCES counts as taken, so the next
  // numbered name is tried.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

core::Status CopyFile(const std::string& from, const std::string& to) {
  core::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return core::Fail(core::Error::FromErrno("open", from, errno));
  // O_TRUNC empties an existing target, and new files get 0666 minus the umask.
  core::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return core::Fail(core::Error::FromErrno("open", to, errno));
  TRY(core::CopyStream(in.get(), out.get(), from, to));
  // fsync and a checked close make write-back errors surface here instead of being lost when the
  // descriptor is dropped.
  if (::fsync(out.get()) != 0) return core::Fail(core::Error::FromErrno("sync", to, errno));
  if (auto closed = out.Close(); !closed) {
    return core::Fail(core::Error::FromErrno("close", to, closed.error().sys_errno()));
  }
  return core::Ok();
}

}  // namespace

std::pair<std::string, std::string> SplitExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "dir.v1/notes" keeps no extension. A leading
  // dot counts, so ".bashrc" splits into "" and ".bashrc".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return {std::string(name), ""};
  }
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string DownloadFileName(std::string_view job_id, std::string_view source_path,
                             std::string_view kind) {
  std::string name = std::string(job_id) + ".pdf";
  // The job id name is used when the source path is empty or its base name is empty, "." or "/".
  // For example, source "/x/paper.pdf" with kind "mono" gives "paper-mono.pdf".
  if (std::string base = core::BaseName(source_path);
      !source_path.empty() && !base.empty() && base != "." && base != "/") {
    name = base;
  }
  auto [stem, ext] = SplitExtension(name);
  std::string suffix = kind == "bilingual"    ? "-双语"
                       : kind == "translated" ? "-翻译"
                                              : "-" + std::string(kind);
  return stem + suffix + ext;
}

core::Result<std::string> UniqueDownloadPath(const std::string& path) {
  if (NameIsFree(path)) return path;
  auto [stem, ext] = SplitExtension(path);
  // Tries n from 2 through 9999; with "r.pdf" and "r-2.pdf" both present, the result is "r-3.pdf".
  for (int n = 2; n < kMaxNameAttempts; ++n) {
    std::string candidate = core::Sprintf("%s-%d%s", stem, n, ext);
    if (NameIsFree(candidate)) return candidate;
  }
  return core::Fail(core::Errorf("no free name for %s", path));
}

core::Result<std::string> CopyToDownloads(const std::string& source, std::string_view name) {
  auto home = HomeDir();
  if (!home) return core::Fail(core::Error::Wrap("home dir", home.error()));
  std::string dir = core::JoinPath(*home, "Downloads");
  // The split is done on the full path, which is correct because SplitExtension ignores dots in
  // folder names.
  auto target = UniqueDownloadPath(core::JoinPath(dir, name));
  if (!target) return core::Fail(core::Error::Wrap("copy to Downloads", target.error()));
  if (auto copied = CopyFile(source, *target); !copied) {
    return core::Fail(core::Error::Wrap("copy to Downloads", copied.error()));
  }
  return *target;
}

}  // namespace velmdoc::app
