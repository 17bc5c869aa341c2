// Reads a child's standard output and standard error on one thread: the first output line is
// handed to whoever waits for it (the ready handshake), every later line of either stream goes
// to a sink. Both pipes keep being drained, so the child never blocks on a full pipe.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/result.h"
#include "core/signal.h"

namespace velmdoc::agent {

// Longest first line, newline included.
inline constexpr std::size_t kMaxHandshakeBytes = 16384;
// Longest later line; the rest of a longer line is dropped.
inline constexpr std::size_t kMaxOutputLine = 65536;

inline constexpr core::ErrorKind kErrHandshakeTooLarge{"agent: ready handshake is too large"};

class OutputPump {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Takes ownership of both descriptors.
  OutputPump(int out_fd, int err_fd, Sink sink);
  ~OutputPump();  // stops and joins
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;

  // The first output line (without its newline), a read error, or nullopt when nothing arrived
  // before `deadline`.
  std::optional<core::Result<std::string>> WaitFirstLine(
      std::chrono::steady_clock::time_point deadline);
  // True when both streams ended before `bound`.
  bool WaitDrained(std::chrono::steady_clock::duration bound);
  // Stops reading, even while a stream is still open (held by a stray descendant).
  void Stop();

 private:
  void Run();
  void Deliver(core::Result<std::string> first);

  int out_fd_;
  int err_fd_;
  int stop_fd_;
  Sink sink_;
  std::mutex mu_;
  std::optional<core::Result<std::string>> first_;  // guarded by mu_
  core::OneShot first_ready_;
  core::OneShot drained_;
  std::thread thread_;
};

}  // namespace velmdoc::agent
