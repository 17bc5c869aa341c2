// Reading a command-line agent's pipes: output split into lines up to a cap, the end of its
// standard error kept for the error message, the prompt written to its standard input, and the
// pipes drained to the end so the child never blocks on a full pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmdoc::cliagent {

// The longest output line accepted (newline excluded).
inline constexpr std::size_t kMaxLineBytes = 10485760;
// How much of the end of standard error is kept.
inline constexpr std::size_t kStderrTailBytes = 16384;

using LineSink = std::function<void(std::string_view line)>;

// Splits a byte stream into lines ("\n", a "\r" before it dropped). A line that grows past the
// cap stops the splitting: nothing is handed over after it.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

  // False once a line has passed the cap.
  bool Feed(std::string_view bytes, const LineSink& on_line);
  // Hands over a last line that had no newline.
  void Finish(const LineSink& on_line);
  bool overflowed() const { return overflowed_; }

 private:
  std::size_t max_line_;
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ already known to hold no newline
  bool overflowed_ = false;
};

// The last `cap` bytes written to it.
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t cap = kStderrTailBytes) : cap_(cap) {}
  void Append(std::string_view bytes);
  const std::string& text() const { return text_; }

 private:
  std::size_t cap_;
  std::string text_;
};

struct PumpOptions {
  int stdin_fd = -1;  // written with `input`, then `close_stdin` runs; -1: none
  std::string input;
  std::function<void()> close_stdin;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Polls readable once the child has exited; -1 when unknown.
  int exit_fd = -1;
  // Kills whatever is left of the child's tree: called when a line passes the cap and when the
  // child has exited (a stray descendant may still hold the pipes).
  std::function<void()> kill;
  // After the child exited, how long pipes that a stray still holds are read.
  std::chrono::milliseconds drain_bound{2000};
  std::size_t max_line = kMaxLineBytes;
  std::size_t stderr_cap = kStderrTailBytes;
  LineSink on_line;
};

struct PumpResult {
  bool line_too_long = false;
  std::string stderr_tail;
};

// Runs on the calling thread until both output pipes have ended (or the drain bound after the
// child's exit passed). Closes no descriptor itself.
PumpResult PumpStreams(PumpOptions options);

// The line of a CLI's standard error that best says why it failed: the first line that starts
// with "error" (any case), else the last non-blank line; at most 500 bytes.
std::string FailureLine(std::string_view stderr_text);

}  // namespace velmdoc::cliagent
