/*
 * Sends one JSON POST and reads the answer as a server-sent event stream. PostEventStream hands
 * each body chunk of a 2xx answer to SseParser, which cuts lines, gathers the event and data
 * fields and calls the callback once per finished event. A non-2xx answer's body is collected up
 * to a cap instead and turned into a kErrModelStatus error carrying the service's own message.
 */
#include "agentservice/model_http.h"

#include <nlohmann/json.hpp>

#include "agentservice/model.h"
#include "core/gofmt.h"
#include "net/http.h"

namespace velmdoc::agentservice {
namespace {

// Limit on how much of an error body is kept for the message.
constexpr std::size_t kMaxErrorBody = 8192;
// Limit of 8 << 20 bytes on an unterminated line waiting in pending_.
constexpr std::size_t kMaxLine = 8 << 20;

// error.message, message or msg of an error answer; the raw text otherwise.
std::string ErrorMessage(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    if (auto e = j.find("error");
        e != j.end() && e->is_object() && e->contains("message") && (*e)["message"].is_string()) {
      return (*e)["message"].get<std::string>();
    }
    for (const char* key : {"message", "msg"}) {
      if (j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
    }
  }
  return body;
}

}  // namespace

core::Status SseParser::Feed(std::string_view chunk) {
  pending_.append(chunk);
  std::size_t start = 0;
  // The lines are views into pending_, which is not changed until the loop ends, so each view
  // stays valid while Line runs.
  for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(pending_.data() + start, nl - start);
    // Handles CRLF line ends as well as LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    TRY(Line(line));
  }
  // Consumed lines are erased once, after the loop; the unterminated tail stays for the next
  // chunk.
  pending_.erase(0, start);
  if (pending_.size() > kMaxLine) return core::Fail(kErrModelStream);
  return core::Ok();
}

core::Status SseParser::Finish() {
  if (!pending_.empty()) {
    // The tail is moved into its own string and pending_ cleared, so Line reads stable text and
    // the parser is left empty.
    std::string rest = std::move(pending_);
    pending_.clear();
    TRY(Line(rest));
  }
  // Emits a last event that had no closing blank line; does nothing if it had no data.
  return Dispatch();
}

core::Status SseParser::Line(std::string_view line) {
  // A blank line ends the current event.
  if (line.empty()) return Dispatch();
  if (line.front() == ':') return core::Ok();
  std::size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  // A line without a colon is all field name with an empty value, so a bare "data" line adds an
  // empty data line.
  std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "event") event_ = value;
  if (field == "data") {
    // Several data lines join with newlines: "data: a" then "data: b" gives "a\nb".
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  }
  return core::Ok();
}

core::Status SseParser::Dispatch() {
  // An event with no data lines is dropped, and its name is cleared so it cannot stick to the next
  // event.
  if (!has_data_) {
    event_.clear();
    return core::Ok();
  }
  std::string event = std::move(event_), data = std::move(data_);
  event_.clear();
  data_.clear();
  // The fields are reset before the callback runs, so whatever it returns, the next event starts
  // clean.
  has_data_ = false;
  return on_event_(event, data);
}

core::Status PostEventStream(const core::Context& ctx, const std::string& url,
                             const net::Headers& headers, std::string body,
                             const SseParser::OnEvent& on_event) {
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "text/event-stream");
  req.body = std::move(body);
  req.follow_redirects = false;
  req.connect_timeout = std::chrono::seconds(15);
  int status = 0;
  std::string error_body;
  SseParser parser(on_event);
  req.on_status = [&status](int s) { status = s; };
  req.on_body = [&](std::string_view chunk) -> core::Status {
    // on_status runs before the body, so a non-2xx body is collected for the message rather than
    // parsed as events.
    if (status < 200 || status > 299) {
      // Appending stops once 8192 bytes are held, and each chunk adds at most 8192 more.
      if (error_body.size() < kMaxErrorBody) error_body.append(chunk.substr(0, kMaxErrorBody));
      return core::Ok();
    }
    return parser.Feed(chunk);
  };
  net::Client client;
  // Transport failures, and any error returned from on_body such as an over-long line, come back
  // here.
  net::Response res = TRY(client.Do(ctx, std::move(req)));
  if (res.status < 200 || res.status > 299) {
    std::string message(ErrorMessage(error_body));
    // "HTTP %d" is the text ModelErrorStatus reads the status from.
    return core::Fail(core::KindErrorf(kErrModelStatus, "模型服务返回 HTTP %d: %s", res.status,
                                       message.empty() ? "(no message)" : message));
  }
  return parser.Finish();
}

}  // namespace velmdoc::agentservice
