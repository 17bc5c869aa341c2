/*
 * Runs a file logger with one writer thread and an optional reporter thread. Log formats a line on
 * the caller's thread, echoes ERROR lines to stderr and pushes the line into a bounded queue.
 * WriterLoop pops each line, rotates the file once it has grown past max_size, and appends.
 * queued_ and written_ count pushed and written lines so Flush can wait for a point in the queue.
 * Shutdown closes both queues, lets the writer drain and joins the threads.
 */
#include "logging/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "core/files.h"

namespace velmdoc::logging {
namespace {

// O_NOFOLLOW makes open fail when the log path itself is a symbolic link, and O_APPEND keeps every
// write at the end of the file.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
// Logs name files and requests of the user: private, also when an older run made them 0644.
constexpr mode_t kFileMode = 0600;

struct LocalTime {
  std::tm tm{};
  int millis = 0;
};

LocalTime Now() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  LocalTime t;
  t.millis = static_cast<int>(ms % 1000);
  // Example: 1.5 s before 1970 gives ms = -1500, so secs = -1 and millis = -500, which is
  // corrected to secs = -2 and millis = 500.
  if (t.millis < 0) {  // before 1970: keep the fraction positive
    t.millis += 1000;
    --secs;
  }
  localtime_r(&secs, &t.tm);
  return t;
}

std::string ArgText(const core::FmtArg& arg) {
  switch (arg.kind()) {
    case core::FmtArg::kInt:
      return std::to_string(arg.int_value());
    case core::FmtArg::kUint:
      return std::to_string(arg.uint_value());
    default:
      return arg.text();
  }
}

std::string BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "2006-01-02 15:04:05.000 [LEVEL] file.cc:123 message k=\"v\"\n"
std::string FormatLine(Level level, std::string_view message, Fields fields,
                       const std::source_location& loc) {
  LocalTime t = Now();
  std::array<char, 32> stamp{};
  std::snprintf(stamp.data(), stamp.size(), "%04d-%02d-%02d %02d:%02d:%02d.%03d",
                t.tm.tm_year + 1900, t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min,
                t.tm.tm_sec, t.millis);
  std::string line = stamp.data();
  line += " [";
  line += LevelName(level);
  line += "] ";
  line += BaseName(loc.file_name());
  line += ':';
  line += std::to_string(loc.line());
  line += ' ';
  line += message;
  // Fields are taken in pairs, and the loop stops when fewer than two remain. So {"job", 7,
  // "extra"} prints only job with "7" passed through core::Quote.
  for (auto it = fields.begin(); it != fields.end() && it + 1 != fields.end(); it += 2) {
    line += ' ';
    line += ArgText(*it);
    line += '=';
    line += core::Quote(ArgText(*(it + 1)));
  }
  line += '\n';
  return line;
}

// "velmdoc.log.20060102-150405" in local time.
std::string RotatedPath(const std::string& path) {
  LocalTime t = Now();
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &t.tm);
  return path + "." + stamp.data();
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "UNKNOWN";
}

core::Result<std::unique_ptr<Logger>> Logger::Open(std::string_view log_dir,
                                                   LoggerOptions options) {
  std::string path = core::JoinPath(log_dir, kFileName);
  int fd = ::open(path.c_str(), kOpenFlags, kFileMode);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open", path, errno));
  ::fchmod(fd, kFileMode);
  return std::unique_ptr<Logger>(new Logger(std::move(path), fd, options));
}

Logger::Logger(std::string file_path, int fd, LoggerOptions options)
    : file_path_(std::move(file_path)), options_(options), fd_(fd) {
  // The writer starts here and owns fd_ from this point on. Every member it uses is constructed
  // before the constructor body runs.
  writer_ = std::thread([this] { WriterLoop(); });
}

Logger::~Logger() { Shutdown(); }

void Logger::Log(Level level, std::string_view message, Fields fields, std::source_location loc,
                 int stack_skip) {
  if (level < options_.level) return;
  std::string line = FormatLine(level, message, fields, loc);
  if (level == Level::kError) {
    core::IgnoreError(core::WriteAll(options_.stderr_fd, line, "stderr"),
                      "the logger cannot report its own failure to write");
    if (reporting()) {
      // The stack is taken here, on the caller's thread; sending happens on the reporter.
      reports_.TryPush(Report{std::string(message), CurrentStack(1 + stack_skip)});
    }
  }
  Enqueue(std::move(line));
}

void Logger::Enqueue(std::string line) {
  std::lock_guard lock(push_mu_);
  // queued_ counts only accepted lines, so Flush never waits for a line that was dropped on a full
  // queue.
  if (lines_.TryPush(std::move(line))) ++queued_;
}

void Logger::EnableReporting(std::unique_ptr<ReportSink> sink) {
  std::lock_guard lock(mu_);
  // The call is ignored after Shutdown, when a sink is already set, or for a null sink. The
  // reporter is started before reporting_ turns true, so no report is queued without a thread to
  // take it.
  if (shut_down_ || sink_ || !sink) return;
  sink_ = std::move(sink);
  reporter_ = std::thread([this] { ReporterLoop(); });
  reporting_.store(true, std::memory_order_release);
}

bool Logger::Flush(std::chrono::steady_clock::duration bound) {
  std::uint64_t target;
  {
    std::lock_guard lock(push_mu_);
    target = queued_;
  }
  std::unique_lock lock(flush_mu_);
  // Example: with 5 lines queued before the call, Flush returns true once written_ reaches 5, or
  // false if the bound passes first. Lines queued later do not extend the wait.
  return flush_cv_.wait_for(lock, bound, [&] { return written_ >= target; });
}

void Logger::Shutdown() {
  std::lock_guard lock(mu_);
  if (shut_down_) return;
  shut_down_ = true;
  // stopping_ is set before the queues close, so the reporter skips whatever is left. The writer
  // still writes every queued line before it sees the queue drained.
  stopping_.store(true, std::memory_order_release);
  reporting_.store(false, std::memory_order_release);
  lines_.Close();
  reports_.Close();
  writer_.join();
  if (reporter_.joinable()) reporter_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Logger::WriterLoop() {
  while (true) {
    // The hour-long wait only bounds each pop. An empty result ends the loop once the queue is
    // drained; otherwise the wait starts again.
    std::optional<std::string> line = lines_.PopFor(std::chrono::hours(1));
    if (!line) {
      if (lines_.IsDrained()) return;
      continue;
    }
    RotateIfNeeded();
    if (fd_ >= 0) {
      core::IgnoreError(core::WriteAll(fd_, *line, file_path_),
                        "the logger cannot report its own failure to write");
    }
    {
      std::lock_guard lock(flush_mu_);
      // The line is counted even when fd_ is closed or the write failed, so Flush still returns.
      ++written_;
    }
    flush_cv_.notify_all();
  }
}

void Logger::RotateIfNeeded() {
  if (fd_ < 0) return;
  struct stat st;
  // Rotation happens only when the size is strictly above max_size. A failing fstat skips rotation
  // for this line.
  if (::fstat(fd_, &st) != 0 || st.st_size <= options_.max_size) return;
  ::close(fd_);
  ::rename(file_path_.c_str(), RotatedPath(file_path_).c_str());
  // When reopening fails later lines are lost; logging has nowhere to report that.
  fd_ = ::open(file_path_.c_str(), kOpenFlags, kFileMode);
}

void Logger::ReporterLoop() {
  while (true) {
    std::optional<Report> report = reports_.PopFor(std::chrono::hours(1));
    if (!report) {
      if (reports_.IsDrained()) return;
      continue;
    }
    if (stopping_.load(std::memory_order_acquire)) continue;  // drop what is left at shutdown
    try {
      sink_->Send(report->message, report->stack);
    } catch (...) {
      // A failing report must never take the process down.
    }
  }
}

}  // namespace velmdoc::logging
