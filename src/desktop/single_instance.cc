/*
 * Single-instance activation. Acquire takes an exclusive flock on "instance-<id>.lock"; the holder
 * becomes primary. The primary replaces any old socket, listens on "instance-<id>.sock" and starts
 * a thread that calls on_activate for each client sending exactly "activate\n". A launch that
 * finds the lock taken connects and sends that line instead, returning an object with no listener.
 * The destructor wakes the thread through a pipe, joins it, and removes the socket only on the
 * primary. It releases the lock last.
 */
#include "desktop/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/gofmt.h"

namespace velmdoc::desktop {
namespace {

constexpr std::string_view kActivate = "activate\n";
constexpr int kReadTimeoutMs = 1000;

// Keeps letters, digits, '.', '-' and '_' and replaces every other byte, so "org/velm doc" becomes
// "org_velm_doc" and the id cannot add path components.
std::string SafeId(const std::string& id) {
  std::string out;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    out.push_back(ok ? c : '_');
  }
  return out;
}

core::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the terminating NUL that memcpy copies with the path.
  if (path.size() >= sizeof(addr.sun_path)) {
    return core::Fail(core::Errorf("desktop: single instance: socket path too long: %q", path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// True when a primary accepted the activation.
bool SendActivate(const sockaddr_un& addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // MSG_NOSIGNAL makes a primary that closed early cost an error return rather than SIGPIPE;
  // success needs the whole line sent.
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
            send(fd, kActivate.data(), kActivate.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(kActivate.size());
  close(fd);
  return ok;
}

std::string InstanceBase(const std::string& dir, const std::string& id) {
  return core::JoinPath(dir, "instance-" + SafeId(id));
}

}  // namespace

bool SingleInstance::ActivatePrimary(const std::string& dir, const std::string& id) {
  auto addr = Address(InstanceBase(dir, id) + ".sock");
  return addr && SendActivate(*addr);
}

core::Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(
    const std::string& dir, const std::string& id, std::function<void()> on_activate) {
  // The directory is created owner-only, matching the 0600 lock and socket files.
  TRY_WRAP(core::MakeDirs(dir, 0700), "desktop: single instance");
  std::string base = InstanceBase(dir, id);
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->socket_path_ = base + ".sock";
  self->on_activate_ = std::move(on_activate);
  sockaddr_un addr = TRY(Address(self->socket_path_));

  // The lock lives as long as the primary, so a socket file left by a crash is recognised as
  // stale and a live primary is never replaced.
  std::string lock_path = base + ".lock";
  // O_NOFOLLOW makes the open fail if the lock path is a symbolic link.
  self->lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self->lock_fd_ < 0) {
    return core::Fail(core::Error::Wrap("desktop: single instance",
                                        core::Error::FromErrno("open", lock_path, errno)));
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting.
  if (flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return core::Fail(core::Error::Wrap("desktop: single instance",
                                          core::Error::FromErrno("lock", lock_path, errno)));
    }
    // A secondary keeps listen_fd_ at -1, so primary() is false, and it has no listener thread.
    if (SendActivate(addr)) return self;  // secondary
    return core::Fail(core::Errorf(
        "desktop: single instance: another instance holds %q but does not answer", lock_path));
  }

  // The lock is held here, so any existing socket file was left by a dead primary and is removed
  // before bind.
  unlink(self->socket_path_.c_str());
  self->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // In this chain, a failure of any step stops the later ones, and errno reflects the step that
  // failed.
  if (self->listen_fd_ < 0 ||
      bind(self->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      chmod(self->socket_path_.c_str(), 0600) != 0 || listen(self->listen_fd_, 8) != 0 ||
      pipe2(self->wake_fds_, O_CLOEXEC) != 0) {
    int err = errno;
    if (self->listen_fd_ >= 0) close(self->listen_fd_);
    self->listen_fd_ = -1;
    return core::Fail(core::Error::Wrap("desktop: single instance",
                                        core::Error::FromErrno("listen", self->socket_path_, err)));
  }
  // The raw pointer stays valid because the destructor joins the thread before the object is
  // freed.
  self->listener_ = std::thread([s = self.get()] { s->Listen(); });
  return self;
}

void SingleInstance::Listen() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    // An infinite timeout; only a connection, the wake pipe, or an error other than EINTR ends the
    // wait.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe, including hang-up, ends the thread before another accept.
    if (fds[1].revents != 0) return;
    int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The listening socket is non-blocking, so a connection that vanished between poll and accept
    // just fails here and the loop continues.
    if (conn < 0) continue;
    // A client that connects and says nothing is dropped after a bounded wait.
    char buf[32] = {};
    size_t got = 0;
    pollfd cfd{conn, POLLIN, 0};
    // Each poll waits at most kReadTimeoutMs, and reads never exceed the length of "activate\n",
    // which is well under the buffer size.
    while (got < kActivate.size() && poll(&cfd, 1, kReadTimeoutMs) > 0) {
      ssize_t n = read(conn, buf + got, kActivate.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(conn);
    // Requires exactly "activate\n"; a partial line or other bytes are ignored.
    if (std::string_view(buf, got) == kActivate && on_activate_) on_activate_();
  }
}

SingleInstance::~SingleInstance() {
  if (listener_.joinable()) {
    char b = 1;
    (void)!write(wake_fds_[1], &b, 1);
    listener_.join();
  }
  // Only a primary created the socket, so only it unlinks the path; a secondary leaves the
  // primary's socket alone.
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(socket_path_.c_str());
  }
  for (int fd : wake_fds_) {
    if (fd >= 0) close(fd);
  }
  // Closing the lock descriptor releases the flock, and this happens after the socket is removed.
  if (lock_fd_ >= 0) close(lock_fd_);
}

}  // namespace velmdoc::desktop
