/*
 * Implements the pipe handling for an agent child. LineSplitter collects standard output bytes and
 * hands out complete lines up to a cap, and TailBuffer keeps the last bytes of standard error.
 * PumpStreams drives both, and also writes the prompt to standard input, from one poll loop over
 * non-blocking descriptors. When the exit descriptor fires, the loop calls kill once and keeps
 * reading only until the drain deadline. FailureLine picks the message line from a stderr tail.
 */
#include "cliagent/line_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "core/strings.h"

namespace velmdoc::cliagent {
namespace {

using Clock = std::chrono::steady_clock;

std::string_view WithoutCR(std::string_view line) {
  // Only one trailing "\r" is removed, so "a\r\r" becomes "a\r".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Writes to a pipe whose reader may be gone without SIGPIPE reaching the process: the signal is
// blocked on this thread and a pending one is taken back before it is unblocked.
ssize_t WriteNoSigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  // errno is saved because sigtimedwait and pthread_sigmask may overwrite it; it is restored so
  // the caller can still test for EAGAIN or EPIPE.
  int err = errno;
  if (n < 0 && err == EPIPE) {
    timespec zero{0, 0};
    // A zero timeout takes back any pending SIGPIPE without waiting, so restoring the old mask
    // does not deliver it.
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

void SetNonBlocking(int fd) {
  if (fd < 0) return;
  int flags = fcntl(fd, F_GETFL);
  // If F_GETFL fails, the descriptor is left as it is.
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

enum class ReadOutcome { kData, kAgain, kEnd };

// buf is replaced, not appended, with at most 64 KiB. EINTR is retried, EAGAIN means nothing is
// ready yet, and end of file and every other error both count as kEnd.
ReadOutcome ReadSome(int fd, std::string& buf) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.assign(chunk, static_cast<std::size_t>(n));
      return ReadOutcome::kData;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return ReadOutcome::kAgain;
    return ReadOutcome::kEnd;
  }
}

}  // namespace

// scanned_ avoids searching bytes again. For example, with cap 4, feeding "ab" leaves scanned_ at
// 2; feeding "c\nde" then searches from index 2, hands over "abc", and leaves pending "de" with
// scanned_ at 2.
bool LineSplitter::Feed(std::string_view bytes, const LineSink& on_line) {
  if (overflowed_) return false;
  pending_.append(bytes);
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = pending_.find('\n', start + scanned_);
    if (nl == std::string::npos) break;
    // A line of exactly max_line bytes is accepted. A longer one stops the loop while it is still
    // pending, so the size check below marks the overflow.
    if (nl - start > max_line_) break;
    on_line(WithoutCR(std::string_view(pending_).substr(start, nl - start)));
    start = nl + 1;
    scanned_ = 0;
  }
  pending_.erase(0, start);
  scanned_ = pending_.size();
  // A partial line already longer than the cap overflows before its newline arrives; lines handed
  // over earlier in this call stay delivered.
  if (pending_.size() > max_line_) {
    overflowed_ = true;
    pending_.clear();
    // Clearing alone keeps the capacity, which can approach the 10 MiB cap; shrink_to_fit releases
    // it.
    pending_.shrink_to_fit();
    return false;
  }
  return true;
}

void LineSplitter::Finish(const LineSink& on_line) {
  if (overflowed_ || pending_.empty()) return;
  on_line(WithoutCR(pending_));
  pending_.clear();
  scanned_ = 0;
}

void TailBuffer::Append(std::string_view bytes) {
  // With cap 4, appending "abcdef" keeps "cdef"; appending "xy" after that gives "cdefxy", which
  // is cut to "efxy".
  if (bytes.size() >= cap_) {
    text_.assign(bytes.substr(bytes.size() - cap_));
    return;
  }
  text_.append(bytes);
  if (text_.size() > cap_) text_.erase(0, text_.size() - cap_);
}

PumpResult PumpStreams(PumpOptions o) {
  PumpResult result;
  LineSplitter lines(o.max_line);
  TailBuffer err_tail(o.stderr_cap);
  // A descriptor of -1 marks a finished stream. poll ignores negative descriptors, so finished
  // streams can stay in the array.
  int out_fd = o.stdout_fd, err_fd = o.stderr_fd, in_fd = o.stdin_fd, exit_fd = o.exit_fd;
  std::string_view input = o.input;
  SetNonBlocking(out_fd);
  SetNonBlocking(err_fd);
  SetNonBlocking(in_fd);
  auto finish_input = [&] {
    in_fd = -1;
    if (o.close_stdin) o.close_stdin();
  };
  // Empty input closes standard input at once instead of waiting for it to become writable.
  if (in_fd >= 0 && input.empty()) finish_input();
  auto kill = [&] {
    if (o.kill) o.kill();
  };
  std::optional<Clock::time_point> drain_until;
  std::string buf;
  // Standard input does not keep the loop running: input still unwritten when both output pipes
  // end is abandoned and closed below.
  while (out_fd >= 0 || err_fd >= 0) {
    int wait_ms = -1;
    if (drain_until) {
      // Rounding up keeps a fraction of a millisecond from counting as 0 and ending the drain
      // early; once the deadline has passed, the loop ends even with pipes still open.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*drain_until - Clock::now());
      if (left.count() <= 0) break;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p[4] = {{out_fd, POLLIN, 0},
                   {err_fd, POLLIN, 0},
                   {in_fd, POLLOUT, 0},
                   {drain_until ? -1 : exit_fd, POLLIN, 0}};
    if (::poll(p, 4, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[3].revents != 0) {
      // The child is gone: whatever still holds the pipes is a stray of its tree.
      kill();
      drain_until = Clock::now() + o.drain_bound;
    }
    // Error or hang-up events also count, so the write then fails and input finishes; a partial
    // write just advances the input.
    if (in_fd >= 0 && p[2].revents != 0) {
      ssize_t n = WriteNoSigpipe(in_fd, input);
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) finish_input();
    }
    if (out_fd >= 0 && p[0].revents != 0) {
      ReadOutcome r = ReadSome(out_fd, buf);
      if (r == ReadOutcome::kEnd) {
        lines.Finish(o.on_line);
        out_fd = -1;
      } else if (r == ReadOutcome::kData && !lines.overflowed() && !lines.Feed(buf, o.on_line)) {
        result.line_too_long = true;
        kill();
      }
    }
    if (err_fd >= 0 && p[1].revents != 0) {
      ReadOutcome r = ReadSome(err_fd, buf);
      if (r == ReadOutcome::kEnd) err_fd = -1;
      if (r == ReadOutcome::kData) err_tail.Append(buf);
    }
  }
  // Reached when the output pipes closed before all input was written.
  if (in_fd >= 0) finish_input();
  result.stderr_tail = err_tail.text();
  return result;
}

// For example, "warn: x\nError: bad\nmore" gives "Error: bad", and "a\n\nb\n" gives "b".
std::string FailureLine(std::string_view text) {
  constexpr std::size_t kMax = 500;
  std::string_view last;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = core::TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    if (core::AsciiLower(line.substr(0, 5)) == "error") {
      last = line;
      break;
    }
    last = line;
  }
  return std::string(last.substr(0, kMax));
}

}  // namespace velmdoc::cliagent
