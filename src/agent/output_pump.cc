/*
 * Reads a child's stdout and stderr on one background thread, polling both pipes plus an eventfd
 * that Stop signals. The first stdout line is held back as a handshake and published once through
 * Deliver, which WaitFirstLine waits for. Later lines of both streams are split and passed to the
 * sink. When both streams close, Stop fires or poll fails, drained_ is set, and a handshake never
 * received is delivered as an error.
 */
#include "agent/output_pump.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace velmdoc::agent {
namespace {

// Splits one stream into lines; a line longer than the limit is cut and its rest dropped.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t limit) : limit_(limit) {}

  template <typename Fn>
  void Feed(std::string_view data, Fn&& emit) {
    for (char c : data) {
      if (c == '\n') {
        if (!skipping_) emit(std::string_view(buf_));
        buf_.clear();
        skipping_ = false;
        continue;
      }
      if (skipping_) continue;
      // At the limit, the buffered part is emitted, and the current character and everything up to
      // the next newline are dropped. With limit 4, "abcdef\n" emits "abcd" once.
      if (buf_.size() == limit_) {
        emit(std::string_view(buf_));
        buf_.clear();
        skipping_ = true;
        continue;
      }
      buf_.push_back(c);
    }
  }
  template <typename Fn>
  void Finish(Fn&& emit) {
    // A trailing line without a newline is flushed, unless it is the dropped tail of an overlong
    // line.
    if (!buf_.empty() && !skipping_) emit(std::string_view(buf_));
    buf_.clear();
  }

 private:
  std::size_t limit_;
  std::string buf_;
  bool skipping_ = false;
};

}  // namespace

OutputPump::OutputPump(int out_fd, int err_fd, Sink sink)
    : out_fd_(out_fd),
      err_fd_(err_fd),
      stop_fd_(::eventfd(0, EFD_CLOEXEC)),
      sink_(std::move(sink)) {
  thread_ = std::thread([this] { Run(); });
}

OutputPump::~OutputPump() {
  // The thread is stopped and joined before the descriptors are closed, so it never polls or reads
  // a closed descriptor.
  Stop();
  if (thread_.joinable()) thread_.join();
  for (int fd : {out_fd_, err_fd_, stop_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void OutputPump::Stop() {
  if (stop_fd_ < 0) return;
  std::uint64_t one = 1;
  ssize_t r = ::write(stop_fd_, &one, sizeof(one));
  static_cast<void>(r);
}

void OutputPump::Deliver(core::Result<std::string> first) {
  {
    std::lock_guard lock(mu_);
    // Only the first result is kept; later handshake, EOF or close reports are ignored.
    if (first_) return;
    first_ = std::move(first);
  }
  first_ready_.Set();
}

std::optional<core::Result<std::string>> OutputPump::WaitFirstLine(
    std::chrono::steady_clock::time_point deadline) {
  if (!first_ready_.WaitUntil(deadline)) return std::nullopt;
  std::lock_guard lock(mu_);
  return first_;
}

bool OutputPump::WaitDrained(std::chrono::steady_clock::duration bound) {
  return drained_.WaitFor(bound);
}

void OutputPump::Run() {
  auto to_sink = [this](std::string_view line) {
    if (sink_) sink_(line);
  };
  std::string handshake;
  bool in_handshake = true;
  LineSplitter out_lines(kMaxOutputLine);
  LineSplitter err_lines(kMaxOutputLine);
  bool out_open = out_fd_ >= 0;
  bool err_open = err_fd_ >= 0;
  char buf[16384];
  while (out_open || err_open) {
    // A closed stream is passed as -1, which poll ignores, so it is not polled again after EOF.
    pollfd fds[3] = {{out_open ? out_fd_ : -1, POLLIN, 0},
                     {err_open ? err_fd_ : -1, POLLIN, 0},
                     {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    // stderr is served before stdout in each pass. A read interrupted by EINTR leaves the stream
    // open for the next poll.
    if (fds[1].revents != 0) {
      ssize_t n = ::read(err_fd_, buf, sizeof(buf));
      if (n > 0) {
        err_lines.Feed(std::string_view(buf, static_cast<std::size_t>(n)), to_sink);
      } else if (n == 0 || errno != EINTR) {
        err_lines.Finish(to_sink);
        err_open = false;
      }
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(out_fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (in_handshake) {
        Deliver(core::Fail(core::Error(n == 0 ? "EOF" : "read stdout failed")));
        in_handshake = false;
      }
      out_lines.Finish(to_sink);
      out_open = false;
      continue;
    }
    std::string_view data(buf, static_cast<std::size_t>(n));
    if (in_handshake) {
      std::size_t nl = data.find('\n');
      // Only the bytes up to and including the first newline join the handshake; the rest of this
      // read goes to the line splitter.
      std::size_t take = nl == std::string_view::npos ? data.size() : nl + 1;
      handshake.append(data.substr(0, take));
      if (handshake.size() > kMaxHandshakeBytes) {
        Deliver(core::Fail(kErrHandshakeTooLarge));
        in_handshake = false;
        continue;  // the rest of the stream is still drained below on later reads
      }
      if (nl == std::string_view::npos) continue;
      // Drops the newline so that the handshake excludes it.
      handshake.pop_back();
      Deliver(std::move(handshake));
      in_handshake = false;
      data.remove_prefix(take);
    }
    out_lines.Feed(data, to_sink);
  }
  if (in_handshake) Deliver(core::Fail(core::Error("output closed")));
  drained_.Set();
}

}  // namespace velmdoc::agent
