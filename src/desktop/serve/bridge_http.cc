/*
 * Runs the loopback HTTP front. The constructor uses the given registry and event bus, or private
 * empty ones, then Routes installs a Host and Origin check for every request, a token check for
 * the bridge routes only, and a catch-all asset route. A token is accepted from a Bearer header or
 * from a per-port cookie, which a browser gets by opening "/?token=" once. Events leave as
 * server-sent events with periodic ping comments.
 */
#include "desktop/serve/bridge_http.h"

#include <openssl/crypto.h>

#include <string_view>

#include "bridge/error_body.h"
#include "bridge/events.h"
#include "bridge/registry.h"
#include "core/json_parse.h"
#include "desktop/content_type.h"
#include "net/headers.h"

namespace velmdoc::desktop::serve {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kJSONType = "application/json; charset=utf-8";

// The token must not leak through comparison timing.
bool TokenEquals(std::string_view given, std::string_view token) {
  // An empty configured token matches nothing, so it locks every bridge route. Only a length
  // mismatch returns early; content is compared in constant time.
  if (given.size() != token.size() || token.empty()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"); empty when absent.
std::string_view CookieValue(std::string_view header, std::string_view name) {
  // For "a=1; velmdoc_token_8080=abc" the first pair fails, the second trims to
  // "velmdoc_token_8080=abc" and yields "abc". Names match exactly, and the first match wins.
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string_view pair = Trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return {};
}

constexpr core::ErrorKind kErrUnauthorized{"unauthorized", "unauthorized"};
constexpr core::ErrorKind kErrForbidden{"forbidden", "forbidden"};

// The bridge's error answer, as /bridge/call gives it.
void AnswerError(net::ServerResponse& res, int status, const core::ErrorKind& kind) {
  res.SetJSON(status, bridge::ErrorBody(core::Error(kind)));
}

std::string FormatEvent(const bridge::Event& event) {
  // Dumped without indentation so the data fits one "data:" line; invalid UTF-8 is replaced
  // instead of throwing.
  return "event: " + event.name +
         "\ndata: " + event.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n\n";
}

void StreamEvents(net::StreamWriter& writer, const std::shared_ptr<bridge::Subscription>& sub,
                  Clock::duration ping_interval) {
  // Stopping the writer closes the subscription.
  writer.OnStop([sub] { sub->Close(); });
  // The first comment tells the client the subscription is in place.
  if (!writer.Write(": ping\n\n")) return;
  auto next_ping = Clock::now() + ping_interval;
  // Ends when the request is done, the subscription is done or a write fails; Next waits at most
  // until the next ping is due.
  while (!writer.context().IsDone()) {
    if (auto event = sub->Next(next_ping)) {
      if (!writer.Write(FormatEvent(*event))) return;
      continue;
    }
    if (sub->IsDone()) return;
    if (Clock::now() >= next_ping) {
      if (!writer.Write(": ping\n\n")) return;
      next_ping = Clock::now() + ping_interval;
    }
  }
}

net::ServerOptions ServerOptionsFor(const BridgeHttpOptions& options) {
  net::ServerOptions server;
  server.port = options.port;
  return server;
}

}  // namespace

struct BridgeHttp::Fallbacks {
  bridge::Registry registry;
  bridge::Events events;
};

// Members are declared in this order, so options_ is set before registry_ and events_ read it.
BridgeHttp::BridgeHttp(BridgeHttpOptions options)
    : options_(std::move(options)),
      fallbacks_(std::make_unique<Fallbacks>()),
      registry_(options_.registry ? options_.registry : &fallbacks_->registry),
      events_(options_.events ? options_.events : &fallbacks_->events),
      server_(ServerOptionsFor(options_)) {
  Routes();
}

// The server is stopped while the registry and fallbacks it uses still exist.
BridgeHttp::~BridgeHttp() { Stop(); }

core::Status BridgeHttp::Start() { return server_.Start(); }

void BridgeHttp::Stop() { server_.Stop(); }

std::string BridgeHttp::CookieName() const {
  // Port 8080 gives "velmdoc_token_8080".
  return "velmdoc_token_" + std::to_string(server_.port());
}

bool BridgeHttp::Authorized(const net::ServerRequest& req) const {
  // The "Bearer " prefix is case-sensitive, and substr(7) skips it; the cookie is tried next.
  std::string auth = req.Header("Authorization");
  if (auth.starts_with("Bearer ") &&
      TokenEquals(std::string_view(auth).substr(7), options_.token)) {
    return true;
  }
  std::string cookies = req.Header("Cookie");
  return TokenEquals(CookieValue(cookies, CookieName()), options_.token);
}

void BridgeHttp::Routes() {
  // Runs for every route, assets included. With port 8080, Host "LOCALHOST:8080" passes but
  // "localhost" without a port gets 403. A POST with no Origin header passes.
  server_.Use([this](const net::ServerRequest& req, net::ServerResponse& res) {
    std::string port = std::to_string(server_.port());
    std::string host = req.Header("Host");
    if (!net::EqualFold(host, "127.0.0.1:" + port) && !net::EqualFold(host, "localhost:" + port)) {
      AnswerError(res, 403, kErrForbidden);
      return net::Verdict::kAnswered;
    }
    if (req.method() == "POST" && req.HasHeader("Origin")) {
      std::string origin = req.Header("Origin");
      if (!net::EqualFold(origin, "http://127.0.0.1:" + port) &&
          !net::EqualFold(origin, "http://localhost:" + port)) {
        AnswerError(res, 403, kErrForbidden);
        return net::Verdict::kAnswered;
      }
    }
    return net::Verdict::kNext;
  });

  // Attached only to the bridge routes; assets are served without a token.
  net::Middleware auth = [this](const net::ServerRequest& req, net::ServerResponse& res) {
    if (Authorized(req)) return net::Verdict::kNext;
    AnswerError(res, 401, kErrUnauthorized);
    return net::Verdict::kAnswered;
  };

  server_.Handle("POST", "/bridge/call",
                 [this](const net::ServerRequest& req, net::ServerResponse& res) {
                   bridge::CallOutcome out = registry_->Call(req.body());
                   res.SetStatus(out.http_status);
                   res.SetBody(out.BodyText(), kJSONType);
                 },
                 {auth});

  server_.Handle("POST", "/bridge/emit",
                 [this](const net::ServerRequest& req, net::ServerResponse& res) {
                   auto body = core::ParseExternalJSON(req.body());
                   if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
                     AnswerError(res, 400, bridge::kErrInvalidRequest);
                     return;
                   }
                   // Missing data becomes JSON null, and the answer is 200 even with no native
                   // handler.
                   nlohmann::json data = body.contains("data") ? body["data"] : nlohmann::json();
                   if (options_.on_page_event)
                     options_.on_page_event(body["name"].get<std::string>(), data);
                   res.SetJSON(200, {{"result", nullptr}});
                 },
                 {auth});

  server_.Handle("GET", "/bridge/events",
                 [this](const net::ServerRequest& req, net::ServerResponse& res) {
                   // Subscribed before the headers go out, so a client that sees the stream open
                   // misses no later event.
                   auto sub = std::make_shared<bridge::Subscription>(events_->Subscribe());
                   Clock::duration ping = options_.ping_interval;
                   res.SetHeader("Cache-Control", "no-cache");
                   // The stream captures the subscription and interval by value, not `this`.
                   res.Stream("text/event-stream", [sub, ping](net::StreamWriter& writer) {
                     StreamEvents(writer, sub, ping);
                   });
                 },
                 {auth});

  server_.Handle(
      "GET", "/{path...}",
      [this](const net::ServerRequest& req, net::ServerResponse& res) { ServeAsset(req, res); });
}

void BridgeHttp::ServeAsset(const net::ServerRequest& req, net::ServerResponse& res) const {
  std::string path = req.Param("path");
  // The token query is honoured only on the root path. A wrong token gets 401; a right one sets
  // the cookie and redirects with 303 to "/", so the token drops out of the address bar, and
  // no-store keeps the redirect out of caches.
  if (path.empty() && req.HasQuery("token")) {
    if (!TokenEquals(req.Query("token"), options_.token)) {
      AnswerError(res, 401, kErrUnauthorized);
      return;
    }
    res.SetHeader("Set-Cookie",
                  CookieName() + "=" + options_.token + "; Path=/; HttpOnly; SameSite=Strict");
    res.SetHeader("Cache-Control", "no-store");
    res.Redirect("/", 303);
    return;
  }
  // "" becomes "index.html" and "docs/" becomes "docs/index.html".
  if (path.empty() || path.ends_with('/')) path += "index.html";
  std::optional<std::string_view> data;
  // Without a lookup function every path answers 404.
  if (options_.assets) data = options_.assets(path);
  if (!data) {
    res.SetStatus(404);
    res.SetBody("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  res.SetBody(std::string(*data), desktop::ContentTypeFor(path));
}

}  // namespace velmdoc::desktop::serve
