/*
 * Connects the logger to a remote error-reporting service. InitSentry builds an ErrorReporter for
 * the endpoint and hands it, wrapped in ReporterSink, to EnableReporting; the logger then passes
 * ERROR messages and their stacks to Send. It does nothing until the logger's Init has run, which
 * Active reports.
 */
#include "logging/sentry/sentry.h"

#include <memory>
#include <utility>

#include "logging/logging.h"
#include "logging/sentry/error_reporter.h"
#include "logging/std_log.h"

namespace velmdoc::logging {
namespace {

// Sends ERROR messages to the error-reporting service.
class ReporterSink : public ReportSink {
 public:
  explicit ReporterSink(std::unique_ptr<ErrorReporter> reporter) : reporter_(std::move(reporter)) {}
  void Send(const std::string& message, const std::vector<StackFrame>& stack) override {
    core::IgnoreError(reporter_->CaptureMessage(message, stack),
                      "a failed report has nowhere to go: logging it would report again");
  }

 private:
  std::unique_ptr<ErrorReporter> reporter_;
};

}  // namespace

void InitSentry(std::string_view endpoint) {
  if (!Active()) {
    StdLog("logging: InitSentry called before Init");
    return;
  }
  auto reporter = ErrorReporter::Create(endpoint);
  if (!reporter) {
    Error("sentry init failed", {"error", reporter.error()});
    return;
  }
  // "enabled" is logged only when EnableReporting accepts the sink, so a refused sink stays
  // silent.
  if (EnableReporting(std::make_unique<ReporterSink>(std::move(*reporter)))) {
    Info("sentry: enabled");
  }
}

}  // namespace velmdoc::logging
