/*
 * Reaches the local translation server whose port and token Discover reads from the discovery
 * file. Call sends one bearer-authenticated request over a direct connection and turns any status
 * other than the wanted one into kErrRefused. Ready, ListJobs and Submit build on Call. FollowJobs
 * streams the event route through EventParser, which hands the JSON of each job event to the
 * callback until the callback declines.
 */
#include "pdfcli/client.h"

#include "config/config.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "net/http.h"
#include "pdftranslator/httpserver/discovery.h"
#include "pdftranslator/httpserver/server.h"

namespace velmdoc::pdfcli {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A response larger than 16 MiB fails.
constexpr std::int64_t kMaxAnswerBytes = 16 << 20;

// Splits a server-sent event stream into the data of its "job" events.
class EventParser {
 public:
  explicit EventParser(std::function<bool(const json&)> on_job) : on_job_(std::move(on_job)) {}

  // False once the receiver wants no more.
  bool Feed(std::string_view chunk) {
    // Chunks can split anywhere: "event: job\ndata: {" followed by "}\n\n" yields one block. Any
    // tail without a blank line waits for the next chunk.
    pending_.append(chunk);
    std::size_t end;
    while ((end = pending_.find("\n\n")) != std::string::npos) {
      std::string block = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      if (!Block(block)) return false;
    }
    return true;
  }

 private:
  bool Block(const std::string& block) {
    std::string name, data;
    std::size_t start = 0;
    // The last "event: " line names the block, and the "data: " lines are joined without
    // separators.
    while (start <= block.size()) {
      std::size_t nl = block.find('\n', start);
      std::string line =
          block.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (line.starts_with("event: ")) name = line.substr(7);
      if (line.starts_with("data: ")) data += line.substr(6);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    if (name != "job") return true;
    json job = json::parse(data, nullptr, false);
    // Other events, and data that is not a JSON object, are skipped; only `on_job` returning false
    // stops the stream.
    return !job.is_object() || on_job_(job);
  }

  std::function<bool(const json&)> on_job_;
  std::string pending_;
};

std::string MultipartBody(const std::string& file_name, const std::string& data,
                          const std::string& boundary) {
  std::string quoted;
  // Quotes, CR and LF become "_", so a name like a"b.pdf cannot end the quoted parameter or the
  // header line.
  for (char c : file_name) quoted += (c == '"' || c == '\r' || c == '\n') ? '_' : c;
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         quoted + "\"\r\nContent-Type: application/pdf\r\n\r\n" + data + "\r\n--" + boundary +
         "--\r\n";
}

}  // namespace

core::Result<ApiClient> ApiClient::Discover() {
  std::string data_dir = TRY(config::AppDataDir());
  std::string path = TRY(pdftranslator::httpserver::DiscoveryPath(data_dir));
  std::string data = TRY(core::ReadFile(path));
  auto found = TRY(pdftranslator::httpserver::DecodeDiscovery(data));
  return ApiClient(core::Sprintf("http://127.0.0.1:%d%s", found.port,
                                 std::string(pdftranslator::httpserver::kRoutePrefix)),
                   found.token);
}

ApiClient::ApiClient(std::string base_url, std::string token)
    : base_url_(std::move(base_url)), token_(std::move(token)) {}

core::Result<json> ApiClient::Call(const core::Context& ctx, const std::string& method,
                                   const std::string& path, std::string body,
                                   const std::string& content_type, int want,
                                   const std::string& request_id) const {
  net::Request req;
  req.method = method;
  req.url = base_url_ + path;
  req.body = std::move(body);
  req.proxy = net::Proxy::Direct();
  // Only connecting is limited, to 5 seconds.
  req.connect_timeout = 5s;
  req.max_response_bytes = kMaxAnswerBytes;
  req.headers.Set("Authorization", "Bearer " + token_);
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  if (!request_id.empty()) req.headers.Set("X-Velmdoc-Request-ID", request_id);
  // Transport failures are returned as they are; any HTTP status arrives here and is judged below.
  auto resp = TRY(net::Client().Do(ctx, std::move(req)));
  json answer = json::parse(resp.body, nullptr, false);
  if (resp.status == want) return answer;
  // The server's "error" string is preferred; otherwise the raw body is quoted, as in "status 404:
  // not found".
  std::string text = answer.is_object() && answer.contains("error") && answer["error"].is_string()
                         ? answer["error"].get<std::string>()
                         : resp.body;
  return core::Fail(core::Error(kErrRefused, core::Sprintf("status %d: %s", resp.status, text)));
}

core::Status ApiClient::Ready(const core::Context& ctx) const {
  // The job list serves as a liveness probe, and its content is ignored.
  TRY(Call(ctx, "GET", "/jobs", "", "", 200));
  return core::Ok();
}

core::Result<json> ApiClient::ListJobs(const core::Context& ctx) const {
  json jobs = TRY(Call(ctx, "GET", "/jobs", "", "", 200));
  // Accepts both a bare array and an object holding "jobs".
  if (jobs.is_object() && jobs.contains("jobs")) jobs = jobs["jobs"];
  if (!jobs.is_array()) return core::Fail(core::Error("translate: the job list is not a list"));
  return jobs;
}

core::Result<json> ApiClient::Submit(const core::Context& ctx, const std::string& path,
                                     const std::string& request_id) const {
  std::string data = TRY(core::ReadFile(path));
  // 12 random bytes give 24 hex characters, so the boundary is unlikely to appear inside the PDF
  // data.
  const std::string boundary = "velmdoc-" + core::HexEncode(TRY(core::RandomBytes(12)));
  std::string body = MultipartBody(core::BaseName(path), data, boundary);
  return Call(ctx, "POST", "/jobs", std::move(body), "multipart/form-data; boundary=" + boundary,
              200, request_id);
}

core::Status ApiClient::FollowJobs(const core::Context& ctx,
                                   const std::function<bool(const json& job)>& on_job) const {
  static constexpr core::ErrorKind kEnough{"translate: enough events"};
  EventParser parser(on_job);
  net::Request req;
  req.url = base_url_ + "/events";
  req.proxy = net::Proxy::Direct();
  req.connect_timeout = 5s;
  req.headers.Set("Authorization", "Bearer " + token_);
  // Returning kEnough aborts the transfer once the parser reports that the receiver is done.
  req.on_body = [&parser](std::string_view chunk) -> core::Status {
    if (!parser.Feed(chunk)) return core::Fail(kEnough);
    return core::Ok();
  };
  auto resp = net::Client().Do(ctx, std::move(req));
  // That abort is the normal way to stop, so it counts as success; the status is checked only for
  // a stream that ran to its end.
  if (!resp && resp.error().Is(kEnough)) return core::Ok();
  if (!resp) return core::Fail(resp.error());
  if (resp->status != 200) {
    return core::Fail(core::Error(kErrRefused, core::Sprintf("status %d", resp->status)));
  }
  return core::Ok();
}

}  // namespace velmdoc::pdfcli
