// A small client of the Sentry error-reporting service: message events with stack traces,
// posted as JSON to the project's store endpoint ("/api/<project_id>/store/").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "logging/stack.h"
#include "net/http.h"

namespace velmdoc::logging {

inline constexpr core::ErrorKind kErrInvalidDSN{"sentry: invalid dsn"};
// The service answered with a status other than 2xx.
inline constexpr core::ErrorKind kErrReportRejected{"sentry: event rejected"};

class ErrorReporter {
 public:
  // Parses a Sentry DSN "scheme://public_key@host[:port]/[path/]project_id".
  static core::Result<std::unique_ptr<ErrorReporter>> Create(std::string_view dsn);
  // Posts one message event with the given stack trace; bounded by a few seconds. Blocking:
  // call from a background task.
  core::Status CaptureMessage(std::string_view message, const std::vector<StackFrame>& stack);
  virtual ~ErrorReporter();

 private:
  ErrorReporter(std::string store_url, std::string public_key);

  std::string store_url_;
  std::string public_key_;
  net::Client client_;
};

}  // namespace velmdoc::logging
