/*
 * Confines file access to the attached roots. FromPaths turns the attached paths into canonical
 * roots once. Resolve cleans a requested path lexically and checks that it lies at or under a
 * root. Walk then opens it from the longest matching root one component at a time, with O_NOFOLLOW
 * at every step. Open and OpenDirectory call Resolve and then Walk, and Open also requires the
 * result to be a regular file; roots never change after FromPaths.
 */
#include "agentservice/confine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/files.h"

namespace velmdoc::agentservice {
namespace {

// Splits on "/" and drops empty pieces, so "/a//b/" gives {"a", "b"} and both "" and "/" give an
// empty list.
std::vector<std::string> Components(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > start) out.emplace_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// realpath resolves links and ".." in the chosen paths once; an empty path or one that does not
// exist is dropped, so there may be fewer roots than paths.
Confinement Confinement::FromPaths(const std::vector<std::string>& paths) {
  Confinement c;
  for (const auto& p : paths) {
    char buf[PATH_MAX];
    if (p.empty() || ::realpath(p.c_str(), buf) == nullptr) continue;
    c.roots_.emplace_back(buf);
  }
  return c;
}

core::Result<std::string> Confinement::Resolve(std::string_view path) const {
  if (path.empty() || roots_.empty()) return core::Fail(kErrNotAttached);
  std::string absolute;
  if (path.front() == '/') {
    absolute = core::CleanPath(path);
  } else {
    std::string base;
    // A relative path is joined to the first root that is a directory: roots {"/u/a.pdf",
    // "/u/notes"} and "x/y.md" give "/u/notes/x/y.md".
    for (const auto& r : roots_) {
      if (IsDirectory(r)) {
        base = r;
        break;
      }
    }
    if (base.empty()) return core::Fail(kErrNotAttached);
    absolute = core::CleanPath(core::JoinPath(base, path));
  }
  // A file root accepts only its exact path; a folder root also accepts anything lexically under
  // it.
  for (const auto& r : roots_) {
    if (absolute == r || (IsDirectory(r) && core::IsLexicallyWithin(r, absolute))) return absolute;
  }
  return core::Fail(kErrNotAttached);
}

core::Result<int> Confinement::Walk(const std::string& resolved, int last_flags) const {
  const std::string* root = nullptr;
  // The longest matching root becomes the starting point, so with nested roots the walk covers the
  // fewest components.
  for (const auto& r : roots_) {
    if (resolved == r || core::IsLexicallyWithin(r, resolved)) {
      if (!root || r.size() > root->size()) root = &r;
    }
  }
  if (!root) return core::Fail(kErrNotAttached);
  // A file root has no parent folder to walk from; O_NOFOLLOW still refuses it if it has since
  // become a link.
  if (resolved == *root && !IsDirectory(*root)) {
    int fd = ::open(root->c_str(), last_flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return core::Fail(core::Error::FromErrno("open", resolved, errno));
    return fd;
  }
  int dir = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return core::Fail(core::Error::FromErrno("open", *root, errno));
  // The part after the root: root "/u/notes" and "/u/notes/x/y.md" give {"x", "y.md"}.
  std::vector<std::string> parts = Components(std::string_view(resolved).substr(root->size()));
  // Nothing after the root means the folder itself, which only a directory request may open.
  if (parts.empty()) {
    if (last_flags & O_DIRECTORY) return dir;
    ::close(dir);
    return core::Fail(core::Error(core::kErrInvalidArgument, "an attached folder is not a file"));
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    // Every component but the last is opened as a directory, and O_NOFOLLOW makes a link in that
    // place fail.
    int flags = (last ? last_flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir, parts[i].c_str(), flags, 0600);
    // errno is saved before close, which may change it; each step closes the parent, so at most
    // two descriptors are open at once.
    int err = errno;
    ::close(dir);
    if (fd < 0) {
      // A link anywhere on the way is refused like a path outside.
      if (err == ELOOP || err == ENOTDIR) return core::Fail(kErrNotAttached);
      return core::Fail(core::Error::FromErrno("open", resolved, err));
    }
    if (last) return fd;
    dir = fd;
  }
  return core::Fail(kErrNotAttached);
}

core::Result<int> Confinement::Open(std::string_view path, bool for_write) const {
  std::string resolved = TRY(Resolve(path));
  int flags = for_write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
  int fd = TRY(Walk(resolved, flags));
  struct stat st {};
  // Walk with O_RDONLY also opens a directory, FIFO or device, so the type is checked on the
  // opened descriptor rather than on the name.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Fail(core::Error(core::kErrInvalidArgument, "not a regular file: " + resolved));
  }
  return fd;
}

core::Result<int> Confinement::OpenDirectory(std::string_view path) const {
  std::string resolved = TRY(Resolve(path));
  return Walk(resolved, O_RDONLY | O_DIRECTORY);
}

}  // namespace velmdoc::agentservice
