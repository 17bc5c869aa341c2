/*
 * Serializes install transactions on one resource root in two layers: an in-process gate per root,
 * then a write lock on byte 0 of the root's lock file, which excludes other processes. Acquire
 * takes the gate first and gives it back on any later failure; Release unlocks the byte, closes
 * the file and then opens the gate. Both waits end with the context's error once it is done.
 */
#include "resources/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/files.h"
#include "core/gofmt.h"
#include "resources/resources.h"

namespace velmdoc::resources {

// A token of capacity one; waiters also wake when their context ends.
struct ResourceLock::Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool taken = false;  // guarded by mu
};

namespace {

using Gate = ResourceLock::Gate;

// Gates are created on first use and never removed; root strings must match exactly to share one.
// The shared_ptr keeps a gate alive for every lock holding it.
std::shared_ptr<Gate> GateFor(const std::string& root) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Gate>> gates;  // guarded by mu
  std::lock_guard lock(mu);
  auto& gate = gates[root];
  if (!gate) gate = std::make_shared<Gate>();
  return gate;
}

core::Status TakeGate(const core::Context& ctx, const std::shared_ptr<Gate>& gate) {
  // Wakes all waiters when ctx ends; taking mu before notifying means a waiter cannot miss the
  // wakeup between testing the predicate and going to sleep.
  auto id = ctx.Done().OnSet([gate] {
    std::lock_guard lock(gate->mu);
    gate->cv.notify_all();
  });
  std::unique_lock lock(gate->mu);
  gate->cv.wait(lock, [&] { return !gate->taken || ctx.IsDone(); });
  // When the gate is free and ctx has ended at the same time, the gate is still taken.
  bool got = !gate->taken;
  if (got) gate->taken = true;
  lock.unlock();
  if (id != 0) ctx.Done().RemoveCallback(id);
  // Not getting the gate means the wait ended through ctx.IsDone, so the context's error is
  // returned.
  if (!got) return core::Fail(*ctx.Err());
  return core::Ok();
}

void GiveGate(const std::shared_ptr<Gate>& gate) {
  std::lock_guard lock(gate->mu);
  gate->taken = false;
  gate->cv.notify_all();
}

// Creates the lock file, or opens the existing one after checking it is the regular file it
// was when examined.
core::Result<int> OpenLockFile(const std::string& path) {
  // O_EXCL makes the first caller create the file with mode 0600; an existing file goes through
  // the checks below.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EEXIST) return core::Fail(core::Error::FromErrno("open", path, errno));
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    return core::Fail(core::Error::FromErrno("lstat", path, errno));
  }
  if (!S_ISREG(before.st_mode))
    return core::Fail(core::Error("resource lock is not a regular file"));
  fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open", path, errno));
  struct stat after {};
  // Catches the path being replaced by another file between the lstat and the open.
  if (::fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    ::close(fd);
    return core::Fail(core::Error("resource lock changed while opening"));
  }
  return fd;
}

struct flock FirstByte(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fl;
}

// Another process holding the byte answers EAGAIN or EACCES: try again every 10 ms.
core::Status LockFirstByte(const core::Context& ctx, int fd) {
  for (;;) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    struct flock fl = FirstByte(F_WRLCK);
    // F_SETLK does not block. POSIX record locks belong to the process, so threads of this process
    // would not exclude each other here; the gate does that.
    if (::fcntl(fd, F_SETLK, &fl) == 0) return core::Ok();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) {
      return core::Fail(core::Error::FromErrno("fcntl", kLockFileName, errno));
    }
    ctx.WaitFor(std::chrono::milliseconds(10));
  }
}

}  // namespace

core::Result<std::unique_ptr<ResourceLock>> ResourceLock::Acquire(const core::Context& ctx,
                                                                  const std::string& root) {
  // A context that has already ended fails before the gate map is touched.
  if (auto err = ctx.Err()) return core::Fail(*err);
  std::shared_ptr<Gate> gate = GateFor(root);
  TRY(TakeGate(ctx, gate));
  auto fd = OpenLockFile(core::JoinPath(root, kLockFileName));
  if (!fd) {
    GiveGate(gate);
    return core::Fail(fd.error());
  }
  if (auto locked = LockFirstByte(ctx, *fd); !locked) {
    std::vector<core::Error> errors{locked.error()};
    // A failed close is joined to the locking error.
    if (::close(*fd) != 0) errors.push_back(core::Error::FromErrno("close", kLockFileName, errno));
    GiveGate(gate);
    return core::Fail(errors.size() == 1 ? errors[0] : core::Error::Join(errors));
  }
  return std::unique_ptr<ResourceLock>(new ResourceLock(gate, *fd));
}

core::Status ResourceLock::Release() {
  // Makes a second call, and the destructor after an explicit Release, do nothing.
  if (fd_ < 0) return core::Ok();
  std::vector<core::Error> errors;
  struct flock fl = FirstByte(F_UNLCK);
  if (::fcntl(fd_, F_SETLK, &fl) != 0)
    errors.push_back(core::Error::FromErrno("fcntl", kLockFileName, errno));
  if (::close(fd_) != 0) errors.push_back(core::Error::FromErrno("close", kLockFileName, errno));
  fd_ = -1;
  GiveGate(gate_);
  if (errors.empty()) return core::Ok();
  return core::Fail(errors.size() == 1 ? errors[0] : core::Error::Join(errors));
}

// Errors cannot be returned from a destructor, so they are dropped here.
ResourceLock::~ResourceLock() { core::IgnoreError(Release(), "released on an error path"); }

}  // namespace velmdoc::resources
