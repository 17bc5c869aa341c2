/*
 * Applies file rules to job data. A target is checked with lstat so that an existing link or
 * special file is never replaced, data goes through the core atomic writer, and a copy is made in
 * an exclusive temporary file that is synced and then renamed over the target.
 */
#include "pdftranslator/job_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/crypto.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/unique_fd.h"
#include "pdftranslator/types.h"

namespace velmdoc::pdftranslator {

namespace {

constexpr mode_t kFileMode = 0600;

// Missing is fine; an existing target must be a regular file.
core::Status CheckReplaceable(const std::string& path) {
  struct stat st;
  // lstat examines the name itself, so a link is refused even when it points at a regular file.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::Ok();
    return core::Fail(core::Error::FromErrno("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return core::Fail(NotRegularError(path));
  return core::Ok();
}

core::Status CopyThroughTemp(int in, const std::string& source, const std::string& tmp,
                             const std::string& target) {
  core::UniqueFd out(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (out.get() < 0) return core::Fail(core::Error::FromErrno("open", tmp, errno));
  auto copied = core::CopyStream(in, out.get(), source, tmp);
  if (!copied) {
    // The stream is closed before the temporary file is unlinked, and the copy's own error is the
    // one returned.
    core::IgnoreError(out.Close(), "the copy error is the one worth reporting");
    ::unlink(tmp.c_str());
    return copied;
  }
  // Syncing before the rename means the target name is switched over only after the copied bytes
  // have been flushed to disk.
  if (::fsync(out.get()) != 0 || !out.Close()) {
    int err = errno;
    core::IgnoreError(out.Close(), "the sync error is the one worth reporting");
    ::unlink(tmp.c_str());
    return core::Fail(core::Error::FromErrno("sync", tmp, err));
  }
  // Each failure branch unlinks the temporary file, so only a successful rename leaves a file
  // behind.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(core::Error::FromErrno("rename", tmp, err));
  }
  return core::Ok();
}

}  // namespace

core::Error NotRegularError(std::string_view path) {
  // Only the base name of the path appears in the message.
  return core::Errorf("%w: %s", core::Error(kErrJobFileNotRegular), core::BaseName(path));
}

core::Status CheckRegularFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return core::Fail(core::Error::FromErrno("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return core::Fail(NotRegularError(path));
  return core::Ok();
}

core::Status WriteJobFile(const std::string& path, std::string_view data,
                          core::SyncFolder sync_folder) {
  TRY(CheckReplaceable(path));
  return core::WriteFileAtomic(path, data, kFileMode, sync_folder);
}

core::Status CopyFileAtomic(const std::string& source, const std::string& target) {
  TRY(CheckReplaceable(target));
  // O_NONBLOCK keeps a named pipe given as the source from blocking the open.
  core::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.get() < 0) return core::Fail(core::Error::FromErrno("open", source, errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) {
    return core::Fail(core::Error::FromErrno("stat", source, errno));
  }
  // Only directories are refused here. Other non-regular sources, such as pipes, are read as
  // streams.
  if (S_ISDIR(st.st_mode)) {
    return core::Fail(core::Error::FromErrno("read", source, EISDIR));
  }
  // A random UUID keeps copies to the same target from sharing a temporary name, and O_EXCL in the
  // open refuses any clash.
  std::string tmp = target + "." + core::NewUUIDv4() + ".tmp";
  return CopyThroughTemp(in.get(), source, tmp, target);
}

}  // namespace velmdoc::pdftranslator
