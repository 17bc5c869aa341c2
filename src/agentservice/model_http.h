// What both protocol clients share: one streamed POST whose body arrives as server-sent events,
// and the error of a non-2xx answer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "net/headers.h"

namespace velmdoc::agentservice {

// Splits a server-sent event stream into (event name, data) pairs.
class SseParser {
 public:
  using OnEvent = std::function<core::Status(std::string_view event, std::string_view data)>;
  explicit SseParser(OnEvent on_event) : on_event_(std::move(on_event)) {}
  core::Status Feed(std::string_view chunk);
  core::Status Finish();  // a last event without its blank line

 private:
  core::Status Line(std::string_view line);
  core::Status Dispatch();
  OnEvent on_event_;
  std::string pending_;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
};

// POSTs `body` and hands each event to `on_event`; a non-2xx answer is kErrModelStatus with the
// service's own message.
core::Status PostEventStream(const core::Context& ctx, const std::string& url,
                             const net::Headers& headers, std::string body,
                             const SseParser::OnEvent& on_event);

// PostEventStream into a protocol's assembly of the reply (Event(data) per event, then Finish()).
template <typename Assembly>
auto StreamReply(const core::Context& ctx, const std::string& url, const net::Headers& headers,
                 std::string body, Assembly& assembly) -> decltype(assembly.Finish()) {
  TRY(PostEventStream(
      ctx, url, headers, std::move(body),
      [&](std::string_view, std::string_view data) { return assembly.Event(data); }));
  return assembly.Finish();
}

}  // namespace velmdoc::agentservice
