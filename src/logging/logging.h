// The process-wide file logger. Until Init succeeds every level function does nothing.
//
//   logging::Info("agent: started", {"pid", pid});
//   logging::Error("pdftranslator: job failed", {"job", id, "error", err});
#pragma once

#include <chrono>
#include <memory>
#include <source_location>
#include <string_view>

#include "logging/logger.h"

namespace velmdoc::logging {

// Creates `log_dir` (0755) and opens "velmdoc.log" in it. Runs once per process; later calls
// do nothing. Failures go to the standard logger and leave the file logger off.
void Init(std::string_view log_dir);

// True while the file logger is on.
bool Active();

// Hands later ERROR messages to `sink` as well (see logging/sentry/sentry.h); false, and
// nothing changes, while the file logger is off.
bool EnableReporting(std::unique_ptr<ReportSink> sink);

void Debug(std::string_view message, Fields fields = {},
           std::source_location loc = std::source_location::current());
void Info(std::string_view message, Fields fields = {},
          std::source_location loc = std::source_location::current());
void Warn(std::string_view message, Fields fields = {},
          std::source_location loc = std::source_location::current());
void Error(std::string_view message, Fields fields = {},
           std::source_location loc = std::source_location::current());

// Waits until lines logged so far are written; true at once when there is no logger.
bool Flush(std::chrono::steady_clock::duration bound);

// Writes what is queued, joins the logger's threads and turns the file logger off; a later
// Init starts a new one.
void Shutdown();

}  // namespace velmdoc::logging
