/*
 * Turns SIGINT and SIGTERM into calls on a dedicated thread. Start creates a pipe and claims the
 * process-wide write end, then installs a handler that writes the signal number as one byte. A
 * thread reads the bytes and calls on_signal. The destructor restores the saved handlers and
 * clears the write end. It then writes a zero byte to end the reader, joins it, and closes the
 * pipe.
 */
#include "desktop/serve/signal_watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace velmdoc::desktop::serve {

namespace {

// Index i here matches g_previous[i], which holds the handler replaced for that signal.
constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr unsigned char kStopByte = 0;

std::atomic<int> g_signal_fd{-1};
struct sigaction g_previous[2];

// Uses only an atomic load and write, which are permitted in a signal handler, and restores errno
// so the interrupted code does not see it changed.
extern "C" void OnSignal(int signo) {
  int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

core::Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(
    std::function<void(int)> on_signal) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return core::Fail(core::Error::Wrap("serve", core::Error::FromErrno("pipe", "", errno)));
  }
  int expected = -1;
  // The compare-exchange admits one watcher per process; a second Start closes its pipe and fails.
  if (!g_signal_fd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return core::Fail(core::Error("serve: signal watcher already running"));
  }
  std::unique_ptr<SignalWatcher> w(new SignalWatcher());
  w->on_signal_ = std::move(on_signal);
  w->read_fd_ = fds[0];
  w->write_fd_ = fds[1];

  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART keeps slow system calls in other threads from failing with EINTR when a signal
  // arrives.
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &sa, &g_previous[i]);
  // The raw pointer stays valid because the destructor joins this thread before the object is
  // freed.
  w->thread_ = std::thread([raw = w.get()] { raw->Watch(); });
  return w;
}

SignalWatcher::~SignalWatcher() {
  for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  // The write end is cleared before the stop byte, so a late signal finds no descriptor instead of
  // one about to be closed.
  g_signal_fd.store(-1);
  [[maybe_unused]] ssize_t n = ::write(write_fd_, &kStopByte, 1);
  if (thread_.joinable()) thread_.join();
  ::close(read_fd_);
  ::close(write_fd_);
}

void SignalWatcher::Watch() {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(read_fd_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // The stop byte is zero, which is neither SIGINT nor SIGTERM, so it cannot be confused with a
    // signal.
    if (n <= 0 || byte == kStopByte) return;
    on_signal_(byte);
  }
}

}  // namespace velmdoc::desktop::serve
