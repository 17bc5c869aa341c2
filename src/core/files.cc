/*
 * Wraps POSIX file calls and lexical path handling in Status and Result, so each failure names its
 * operation and path through Error::FromErrno. Reads and writes loop until every byte has moved,
 * retrying EINTR. WriteFileAtomic stages data in a temp file beside the target, built with
 * DirName, BaseName, JoinPath and WriteAll, then renames it into place. The lexical helpers all
 * end in CleanPath, and StaysUnderRoot pairs that lexical check with an lstat walk over each
 * existing component.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/crypto.h"
#include "core/gofmt.h"

namespace velmdoc::core {
namespace {

// Best effort: an empty folder means the current one, and open or fsync failures are ignored
// because the rename before it has already succeeded.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status CopyStream(int in, int out, const std::string& in_path, const std::string& out_path) {
  // One 64 KiB heap buffer serves every chunk; a read of 0 bytes is end of input and the only
  // normal exit.
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read", in_path, errno));
    if (n == 0) return Ok();
    TRY(WriteAll(out, std::string_view(buf.data(), static_cast<std::size_t>(n)), out_path));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  std::string out;
  struct stat st {};
  // The stat size only reserves capacity; the loop still reads to end of file, so a file that
  // reports size 0 or changes size is read in full.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       SyncFolder sync_folder) {
  std::string dir = DirName(path);
  auto suffix = RandomBytes(6);
  if (!suffix) return Fail(suffix.error());
  // Staying in the target's folder keeps the rename on one file system; "/d/x.json" is staged as
  // "/d/.x.json.<hex>.tmp", hidden by its leading dot.
  std::string tmp = JoinPath(dir, "." + BaseName(path) + "." + HexEncode(*suffix) + ".tmp");
  // O_EXCL refuses an existing name rather than writing into someone else's file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno("open", tmp, errno));
  auto fail = [&](Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  // The umask may have narrowed the mode; the caller asked for exactly this one.
  if (::fchmod(fd, mode) != 0) return fail(Error::FromErrno("chmod", tmp, errno));
  if (auto st = WriteAll(fd, data, tmp); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(Error::FromErrno("sync", tmp, errno));
  // After a failed close the descriptor is already released, so this path unlinks directly instead
  // of using the lambda, which would close it again.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("close", tmp, err));
  }
  // rename swaps the name in one step, so readers see the old content or the new, never a partial
  // file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("rename", path, err));
  }
  if (sync_folder == SyncFolder::kYes) SyncDir(dir);
  return Ok();
}

Status MakeDirs(const std::string& path, mode_t mode) {
  // Tries each prefix in turn: for "/a/b" first "/a", then "/a/b" (find returns npos, so substr
  // takes the whole string); searching from pos + 1 means the root itself is never a prefix.
  std::string clean = CleanPath(path);
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = clean.find('/', pos + 1);
    std::string part = clean.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), mode) == 0) continue;
    if (errno != EEXIST) return Fail(Error::FromErrno("mkdir", part, errno));
    struct stat st {};
    // stat follows links, so a link to a folder counts as existing; any other entry at the name
    // fails with ENOTDIR.
    if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Fail(Error::FromErrno("mkdir", part, ENOTDIR));
    }
  }
  return Ok();
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectoryNotLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // An empty side is dropped, so JoinPath("", "") is "."; "a" and "../b" join as "a/../b" and
  // clean to "b".
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

// Example "a/./b/../../c": a, skip ".", b, pop b, pop a, c gives "c". A leading ".." survives in
// relative paths ("../a/.." gives "..") and is dropped in rooted ones ("/../x" gives "/x"); a
// fully cancelled path gives ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are stripped first but a lone "/" stays, so "a/b/" gives "b", "/" gives "/"
  // and "" gives "".
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  // No trailing slashes are stripped here: "a/b/" gives "a/b", "a" gives "." and "/a" gives "/".
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return CleanPath(path.substr(0, slash));
}

bool IsLexicallyWithin(std::string_view root, std::string_view path) {
  std::string r = CleanPath(root);
  std::string p = CleanPath(path);
  // The '/' check keeps siblings out: "/srv/ab" is not within "/srv/a". A root of "/" holds every
  // absolute path.
  if (p == r) return true;
  if (r == "/") return p.front() == '/';
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

Result<std::string> PortableRelativePath(std::string_view path) {
  if (path.empty() || path.find_first_of("\\:") != std::string_view::npos || path.front() == '/') {
    return Fail(Errorf("%q is not a portable relative path", path));
  }
  std::string clean = CleanPath(path);
  // Cleaning exposes climbs: "a/../../b" becomes "../b" and "a/.." becomes ".", both refused.
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.front() == '/') {
    return Fail(Errorf("%q escapes its root", path));
  }
  return clean;
}

bool StaysUnderRoot(const std::string& root, const std::string& path) {
  std::string r = CleanPath(root);
  std::string p = CleanPath(path);
  if (!IsLexicallyWithin(r, p)) return false;
  // Walk each component below the root; any link or special file breaks containment.
  std::string current = r;
  std::string_view rest = std::string_view(p).substr(r.size());
  std::size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    current = JoinPath(current, rest.substr(i, j - i));
    struct stat st {};
    // A missing component ends the walk with true, since nothing below it exists to be a link; any
    // other lstat error gives false.
    if (::lstat(current.c_str(), &st) != 0) return errno == ENOENT;
    bool last = j == rest.size();
    // Under root "/srv", for "/srv/a/b" the walk needs "/srv/a" to be a real folder and "/srv/a/b"
    // a folder or regular file; the root itself is not checked.
    if (S_ISLNK(st.st_mode)) return false;
    if (!last && !S_ISDIR(st.st_mode)) return false;
    if (last && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
    i = j;
  }
  return true;
}

}  // namespace velmdoc::core
