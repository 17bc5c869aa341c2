// The job event stream (server-sent events) of the loopback API.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/http_server.h"
#include "pdftranslator/module.h"

namespace velmdoc::pdftranslator::httpserver {

inline constexpr std::chrono::milliseconds kDefaultPingInterval{15000};
inline constexpr int kEventBuffer = 64;
// Open event streams each hold a server worker; past this many a new one is refused, so the
// other routes always find a worker.
inline constexpr int kMaxEventStreams = 64;

// "event: job\ndata: <compact job JSON>\n\n"; nothing when the job cannot be encoded.
std::optional<std::string> FormatJobEvent(const Job& job);

// The same for a job already in its JSON form.
std::string FormatEncodedJobEvent(std::string_view encoded);

// Subscribes, sends every existing job, then each job event as it comes and ": ping" every
// `ping_interval`, until the client goes away, the subscription ends or the server stops.
void StreamJobEvents(const std::shared_ptr<Module>& module, net::StreamWriter& writer,
                     std::chrono::milliseconds ping_interval);

}  // namespace velmdoc::pdftranslator::httpserver
