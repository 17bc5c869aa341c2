// The levelled file logger: lines are formatted on the caller's thread and written by a
// background writer, so callers never wait for the disk.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/bounded_queue.h"
#include "core/gofmt.h"
#include "core/result.h"
#include "logging/stack.h"

namespace velmdoc::logging {

enum class Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// Key/value pairs after the message: key, value, key, value, ... A lone trailing key is dropped.
// Values may be texts, integers, booleans or errors.
using Fields = std::initializer_list<core::FmtArg>;

// Where ERROR messages go once reporting is on.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // Runs on the logger's reporting thread and may block for a few seconds.
  virtual void Send(const std::string& message, const std::vector<StackFrame>& stack) = 0;
};

struct LoggerOptions {
  std::int64_t max_size = 10 * 1024 * 1024;  // rotate once the file is larger than this
  Level level = Level::kDebug;               // lowest level written
  int stderr_fd = 2;                         // where ERROR lines are echoed
};

class Logger {
 public:
  static constexpr std::string_view kFileName = "velmdoc.log";
  static constexpr std::size_t kQueueCapacity = 1024;
  static constexpr std::size_t kReportQueueCapacity = 16;

  // Opens "velmdoc.log" in the existing folder `log_dir` for appending (created 0644) and
  // starts the writer.
  static core::Result<std::unique_ptr<Logger>> Open(std::string_view log_dir,
                                                    LoggerOptions options = LoggerOptions());
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Formats one entry and queues it without waiting; a full queue drops it. ERROR entries are
  // also echoed to standard error and, with reporting on, handed to the report sink.
  // `stack_skip` counts the logging frames above the caller (wrappers pass 1).
  void Log(Level level, std::string_view message, Fields fields = {},
           std::source_location loc = std::source_location::current(), int stack_skip = 0);

  // Turns error reporting on; later ERROR messages go to `sink`. Only the first call counts.
  void EnableReporting(std::unique_ptr<ReportSink> sink);
  bool reporting() const { return reporting_.load(std::memory_order_acquire); }

  // Waits until every line queued before the call has been written; false if the bound passes.
  bool Flush(std::chrono::steady_clock::duration bound);

  // Stops taking lines, writes what is queued and joins the writer. Reports not yet started
  // are dropped (each may take seconds on the network); the one in flight is waited for.
  void Shutdown();

  const std::string& file_path() const { return file_path_; }

 private:
  struct Report {
    std::string message;
    std::vector<StackFrame> stack;
  };

  Logger(std::string file_path, int fd, LoggerOptions options);
  void Enqueue(std::string line);
  void WriterLoop();
  void ReporterLoop();
  void RotateIfNeeded();
  void WriteLine(std::string_view line);

  const std::string file_path_;
  const LoggerOptions options_;

  int fd_;  // owned by the writer thread once it runs
  core::BoundedQueue<std::string> lines_{kQueueCapacity};
  std::thread writer_;

  std::mutex push_mu_;        // keeps queue order and queued_ in step
  std::uint64_t queued_ = 0;  // guarded by push_mu_
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  std::uint64_t written_ = 0;  // guarded by flush_mu_

  std::atomic<bool> reporting_{false};
  std::atomic<bool> stopping_{false};
  core::BoundedQueue<Report> reports_{kReportQueueCapacity};
  std::mutex mu_;                     // guards the fields below
  std::unique_ptr<ReportSink> sink_;  // read by the reporter thread once set
  std::thread reporter_;
  bool shut_down_ = false;
};

}  // namespace velmdoc::logging
