// JSON-RPC over streamable HTTP: each message is a POST; the answer is JSON or an event stream
// that carries it; the server's session header is sent back on every later message.
#include "agentservice/mcp.h"
#include "agentservice/model_http.h"
#include "core/gofmt.h"
#include "net/http.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

// Caps a response body at 16 MiB.
constexpr std::int64_t kMaxAnswer = 16 << 20;

class HttpTransport : public McpTransport {
 public:
  explicit HttpTransport(McpServerConfig config) : config_(std::move(config)) {}

  core::Result<json> Request(const core::Context& ctx, const json& msg) override {
    net::Response res = TRY(Post(ctx, msg));
    // Any status outside 200–299 fails before the body is read.
    if (res.status < 200 || res.status > 299) {
      return core::Fail(core::Errorf("MCP server answered HTTP %d", res.status));
    }
    // The session id is taken from every successful answer and sent on each later POST; the lock
    // covers concurrent tool calls that share one transport.
    if (auto sid = res.headers.Get("Mcp-Session-Id")) {
      std::lock_guard lock(mu_);
      session_ = *sid;
    }
    std::string type = res.headers.Get("Content-Type").value_or("");
    // Without an event-stream content type, the whole body must be one JSON object.
    if (type.find("text/event-stream") == std::string::npos) {
      json answer = json::parse(res.body, nullptr, false);
      if (!answer.is_object()) return core::Fail(core::Error("MCP server answered no JSON"));
      return answer;
    }
    std::optional<json> found;
    SseParser parser([&](std::string_view, std::string_view data) -> core::Status {
      json m = json::parse(data, nullptr, false);
      // Only an event with the request's id and no "method" is the answer, since server requests
      // and notifications in the stream carry "method". A later matching event replaces an earlier
      // one.
      if (m.is_object() && m.value("id", json()) == msg["id"] && !m.contains("method")) found = m;
      return core::Ok();
    });
    TRY(parser.Feed(res.body));
    TRY(parser.Finish());
    if (!found) return core::Fail(core::Error("MCP server's event stream carried no answer"));
    return std::move(*found);
  }

  core::Status Notify(const core::Context& ctx, const json& msg) override {
    // Only a transport failure fails a notification; the status and body are not checked.
    TRY(Post(ctx, msg));
    return core::Ok();
  }

 private:
  core::Result<net::Response> Post(const core::Context& ctx, const json& msg) {
    net::Request req;
    req.method = "POST";
    req.url = config_.url;
    // Configured headers are set first, then the content headers and the session id.
    for (const auto& [k, v] : config_.headers) req.headers.Set(k, v);
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    {
      std::lock_guard lock(mu_);
      if (!session_.empty()) req.headers.Set("Mcp-Session-Id", session_);
    }
    req.body = msg.dump();
    req.max_response_bytes = kMaxAnswer;
    // Redirects are refused and connecting is capped at 5 seconds; the whole exchange still ends
    // when ctx does.
    req.follow_redirects = false;
    req.connect_timeout = std::chrono::seconds(5);
    return net::Client().Do(ctx, std::move(req));
  }

  const McpServerConfig config_;
  std::mutex mu_;
  std::string session_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<McpTransport> NewHttpTransport(const McpServerConfig& config) {
  return std::make_unique<HttpTransport>(config);
}

}  // namespace velmdoc::agentservice
