// Where the net module's own log lines go. net sits below the file logger, so the application
// installs a sink at start-up; until then the lines are dropped.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmdoc::net {

enum class LogLevel { kDebug, kInfo, kWarn, kError };
using LogFields = std::vector<std::pair<std::string, std::string>>;
using LogSink = std::function<void(LogLevel, std::string_view message, const LogFields& fields)>;

// Replaces the process-wide sink; an empty function turns logging off.
void SetLogSink(LogSink sink);
void Log(LogLevel level, std::string_view message, const LogFields& fields);

}  // namespace velmdoc::net
