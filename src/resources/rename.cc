/*
 * Moves an unpacked resource folder to its destination: first by rename, and if that fails, by a
 * recursive copy followed by removal of the source. CopyTree walks the source with readdir,
 * recreating folders and copying regular files through CopyFileSynced, which flushes each file to
 * disk before closing it. Any other file type stops the copy. On a failed copy, RenameResource
 * removes the partial target and reports both the rename error and the copy error.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/files.h"
#include "core/gofmt.h"
#include "resources/transfer.h"

namespace velmdoc::resources {
namespace {

core::Status CopyFileSynced(const std::string& from, const std::string& to, mode_t mode) {
  // O_NOFOLLOW on both opens makes a link at either path fail instead of being followed.
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return core::Fail(core::Error::FromErrno("open", from, errno));
  // Only the permission bits of the source mode are used, and the umask still applies; O_TRUNC
  // overwrites an existing file.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return core::Fail(core::Error::FromErrno("open", to, err));
  }
  auto copied = core::CopyStream(in, out, from, to);
  // fsync runs only after a successful copy, so the first error is the one returned.
  if (copied && ::fsync(out) != 0) copied = core::Fail(core::Error::FromErrno("fsync", to, errno));
  ::close(in);
  // A failing close can mean a lost write, so it counts, but only when nothing failed earlier.
  if (::close(out) != 0 && copied) copied = core::Fail(core::Error::FromErrno("close", to, errno));
  return copied;
}

// Copies the tree below `from` into the existing folder `to`; only folders and regular files.
core::Status CopyTree(const core::Context& ctx, const std::string& from, const std::string& to) {
  // The closedir deleter closes the stream on every return, including the early TRY exits.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(from.c_str()), ::closedir);
  if (!dir) return core::Fail(core::Error::FromErrno("opendir", from, errno));
  while (const dirent* ent = ::readdir(dir.get())) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Cancellation is checked per entry, so a long copy stops between files.
    if (auto err = ctx.Err()) return core::Fail(*err);
    std::string src = core::JoinPath(from, name);
    std::string dst = core::JoinPath(to, name);
    struct stat st {};
    // lstat makes a link show up as a link, which the last branch rejects rather than copying.
    if (::lstat(src.c_str(), &st) != 0)
      return core::Fail(core::Error::FromErrno("lstat", src, errno));
    if (S_ISDIR(st.st_mode)) {
      TRY(core::MakeDirs(dst, 0755));
      TRY(CopyTree(ctx, src, dst));
    } else if (S_ISREG(st.st_mode)) {
      // The source mode carries the file's permissions over to the copy.
      TRY(CopyFileSynced(src, dst, st.st_mode));
    } else {
      return core::Fail(core::Errorf("cannot copy non-regular file %q", src));
    }
  }
  return core::Ok();
}

bool IsEmptyDir(const std::string& path) {
  std::error_code ec;
  // An error while checking counts as empty, so an unreadable target is treated as a failed copy.
  return std::filesystem::is_empty(path, ec) || ec;
}

}  // namespace

core::Status RenameResource(const core::Context& ctx, const std::string& source,
                            const std::string& target) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  // Any rename failure, including a move across file systems, falls through to the copy.
  if (::rename(source.c_str(), target.c_str()) == 0) return core::Ok();
  // Captured now, before later calls overwrite errno.
  core::Error rename_error = core::Error::FromErrno("rename", source, errno);
  auto copied = core::MakeDirs(target, 0755);
  if (copied) copied = CopyTree(ctx, source, target);
  // A copy that leaves the target empty counts as a failure; an empty source folder ends with
  // "copied folder is empty".
  if (copied && !IsEmptyDir(target)) {
    std::error_code ec;
    // Errors removing the source are ignored, because the target is already complete.
    std::filesystem::remove_all(source, ec);
    return core::Ok();
  }
  core::Error copy_error = copied ? core::Error("copied folder is empty") : copied.error();
  std::error_code ec;
  // The partial target is removed with errors ignored, and both failures are reported together.
  std::filesystem::remove_all(target, ec);
  return core::Fail(
      core::Errorf("rename resource (%w); fallback copy failed: %v", rename_error, copy_error));
}

}  // namespace velmdoc::resources
