/*
 * Keeps one shared Logger behind a global lock and forwards the level functions to it. Callers
 * copy the shared pointer under g_mu, so a concurrent Shutdown cannot destroy the logger during
 * their call. Shutdown detaches the logger under the lock and stops it outside the lock.
 */
#include "logging/logging.h"

#include <memory>
#include <mutex>
#include <utility>

#include "core/files.h"
#include "logging/std_log.h"

namespace velmdoc::logging {
namespace {

std::mutex g_mu;
bool g_init_done = false;          // guarded by g_mu
std::shared_ptr<Logger> g_logger;  // guarded by g_mu

std::shared_ptr<Logger> Current() {
  std::lock_guard lock(g_mu);
  return g_logger;
}

void LogEntry(Level level, std::string_view message, Fields fields,
              const std::source_location& loc) {
  // stack_skip 2 drops LogEntry and the level function from reported stacks.
  if (auto logger = Current()) logger->Log(level, message, fields, loc, /*stack_skip=*/2);
}

}  // namespace

void Init(std::string_view log_dir) {
  std::lock_guard lock(g_mu);
  if (g_init_done) return;
  // The flag is set before the attempt, so a failed Init is not retried until Shutdown clears it.
  g_init_done = true;
  std::string dir(log_dir);
  if (auto made = core::MakeDirs(dir, 0700); !made) {
    StdLogf("logging: cannot create log dir %s: %v", dir, made.error());
    return;
  }
  auto logger = Logger::Open(dir);
  if (!logger) {
    StdLogf("logging: cannot open log file %s: %v", core::JoinPath(dir, Logger::kFileName),
            logger.error());
    return;
  }
  // The unique_ptr from Open becomes shared so that callers of Current can hold the logger while
  // logging.
  g_logger = std::move(*logger);
  g_logger->Log(Level::kInfo, "logging: initialized", {"path", g_logger->file_path()});
}

bool Active() { return Current() != nullptr; }

bool EnableReporting(std::unique_ptr<ReportSink> sink) {
  std::shared_ptr<Logger> logger = Current();
  if (!logger) return false;
  logger->EnableReporting(std::move(sink));
  return true;
}

void Debug(std::string_view message, Fields fields, std::source_location loc) {
  LogEntry(Level::kDebug, message, fields, loc);
}
void Info(std::string_view message, Fields fields, std::source_location loc) {
  LogEntry(Level::kInfo, message, fields, loc);
}
void Warn(std::string_view message, Fields fields, std::source_location loc) {
  LogEntry(Level::kWarn, message, fields, loc);
}
void Error(std::string_view message, Fields fields, std::source_location loc) {
  LogEntry(Level::kError, message, fields, loc);
}

bool Flush(std::chrono::steady_clock::duration bound) {
  std::shared_ptr<Logger> logger = Current();
  return !logger || logger->Flush(bound);
}

void Shutdown() {
  std::shared_ptr<Logger> logger;
  {
    std::lock_guard lock(g_mu);
    logger = std::move(g_logger);
    g_logger.reset();
    g_init_done = false;
  }
  // Stopping outside g_mu means log calls from other threads do not wait on the joins; they find
  // no logger and do nothing.
  if (logger) logger->Shutdown();
}

}  // namespace velmdoc::logging
