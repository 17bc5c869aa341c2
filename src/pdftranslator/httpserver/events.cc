/*
 * Formats jobs as server-sent events and drives one client's event stream. The stream subscribes,
 * replays the module's current listing, then forwards queued job updates with ping comments in
 * between. It ends when a write fails, the request context is done, or the closed queue has
 * drained.
 */
#include "pdftranslator/httpserver/events.h"

#include <exception>

namespace velmdoc::pdftranslator::httpserver {

std::optional<std::string> FormatJobEvent(const Job& job) {
  try {
    return FormatEncodedJobEvent(EncodeJob(job));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string FormatEncodedJobEvent(std::string_view encoded) {
  std::string event;
  event.reserve(encoded.size() + 20);
  event += "event: job\ndata: ";
  event += encoded;
  event += "\n\n";
  return event;
}

void StreamJobEvents(const std::shared_ptr<Module>& module, net::StreamWriter& writer,
                     std::chrono::milliseconds ping_interval) {
  using Clock = std::chrono::steady_clock;
  // The subscription is taken before the listing is read, so updates from that point wait in the
  // queue while the listing is sent.
  Subscription sub = module->Subscribe(kEventBuffer);
  std::shared_ptr<core::BoundedQueue<Job>> events = sub.events;
  // Closing our queue wakes the wait below when the server stops.
  writer.OnStop([events] { events->Close(); });

  auto send = [&](const Job& job) {
    auto event = FormatJobEvent(job);
    // An unencodable job is skipped rather than ending the stream; only a failed write stops it.
    return !event || writer.Write(*event);
  };
  bool alive = true;
  // The first burst comes from the module's index, already encoded.
  if (auto listing = module->Listing(writer.context())) {
    for (std::string_view encoded : (*listing)->encoded) {
      if (!(alive = writer.Write(FormatEncodedJobEvent(encoded)))) break;
    }
  }
  Clock::time_point next_ping = Clock::now() + ping_interval;
  while (alive && !writer.context().IsDone()) {
    if (auto job = events->PopUntil(next_ping)) {
      alive = send(*job);
      continue;
    }
    // PopUntil gave nothing, either because the deadline passed or because the queue is closed and
    // empty. IsDrained picks out the second case, which ends the stream.
    if (events->IsDrained()) break;
    // Without this check, an early empty return would send pings more often than ping_interval.
    if (Clock::now() >= next_ping) {
      alive = writer.Write(": ping\n\n");
      next_ping = Clock::now() + ping_interval;
    }
  }
  sub.unsubscribe();
}

}  // namespace velmdoc::pdftranslator::httpserver
