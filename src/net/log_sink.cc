/*
 * Holds one process-wide log sink; Log copies its shared pointer under the lock and calls it
 * outside, so a concurrent SetLogSink cannot free the sink mid-call.
 */
#include "net/log_sink.h"

#include <memory>
#include <mutex>

namespace velmdoc::net {
namespace {

std::mutex sink_mu;
std::shared_ptr<const LogSink> sink;  // guarded by sink_mu

}  // namespace

void SetLogSink(LogSink next) {
  // An empty sink becomes null, so Log then drops every message.
  auto made = next ? std::make_shared<const LogSink>(std::move(next)) : nullptr;
  std::lock_guard lock(sink_mu);
  sink = std::move(made);
}

void Log(LogLevel level, std::string_view message, const LogFields& fields) {
  std::shared_ptr<const LogSink> current;
  {
    std::lock_guard lock(sink_mu);
    current = sink;
  }
  if (current) (*current)(level, message, fields);
}

}  // namespace velmdoc::net
