/*
 * Serves the local agent API over an HttpServer on loopback. Start builds the server, registers
 * the routes and records the bound port under mu_; Stop takes the server out under the lock and
 * stops it. Every request passes two middlewares in this order: a peer, Host and Origin check that
 * answers 403, then a token check that answers 401. Only then does a route handler run. The
 * handlers decode JSON bodies, check the field types and call the shared Backend. Replies go
 * through EncodeJSON, except for /tasks, which passes the backend's JSON through unchanged.
 */
#include "agentapi/server.h"

#include <array>

#include "core/crypto.h"
#include "core/strings.h"
#include "logging/std_log.h"
#include "net/headers.h"
#include "net/http_server.h"
#include "net/loopback.h"

namespace velmdoc::agentapi {
namespace {

using net::ServerRequest;
using net::ServerResponse;
using net::Verdict;
using Json = nlohmann::json;

// Each route is registered for every one of these methods. A request with any of them therefore
// reaches both middlewares and then the route's own handler, which answers 405 through `only` when
// the method is wrong.
constexpr std::array<const char*, 6> kMethods = {"GET",   "POST",   "PUT",
                                                 "PATCH", "DELETE", "OPTIONS"};

// JSON with the characters that are unsafe in HTML escaped, then a line feed.
std::string EncodeJSON(const Json& body) {
  // The JSON is compact and non-ASCII is not escaped. Invalid UTF-8 in strings is replaced instead
  // of throwing.
  std::string plain = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(plain.size() + 1);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    char c = plain[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (plain.compare(i, 3, "\xE2\x80\xA8") == 0 ||
               plain.compare(i, 3, "\xE2\x80\xA9") == 0) {
      // The third byte tells the two sequences apart. The i += 2 skips the rest of the sequence,
      // so the loop's ++i lands on the next character. Near the end of the text, compare sees
      // fewer than three bytes and does not match.
      out += plain[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out + "\n";
}

void Answer(ServerResponse& res, int status, const Json& body) {
  res.SetStatus(status);
  res.SetBody(EncodeJSON(body), "application/json");
}

// Every error body has the shape {"error": text}.
void AnswerError(ServerResponse& res, int status, std::string_view text) {
  Answer(res, status, {{"error", text}});
}

// The host part of a peer address ("127.0.0.1", "::1"); the server reports it without a port.
bool LoopbackPeer(const ServerRequest& req) { return net::IsLoopbackIP(req.remote_addr()); }

bool LocalHost(std::string_view host, int port) {
  std::string p = std::to_string(port);
  return net::EqualFold(host, "127.0.0.1:" + p) || net::EqualFold(host, "localhost:" + p);
}

bool LocalOrigin(std::string_view origin, int port) {
  std::string p = std::to_string(port);
  return net::EqualFold(origin, "http://127.0.0.1:" + p) ||
         net::EqualFold(origin, "http://localhost:" + p);
}

// An empty token refuses every request, whatever headers are sent.
bool Authorized(const ServerRequest& req, const std::string& token) {
  if (token.empty()) return false;
  std::string auth = req.Header("Authorization");
  // A bearer header decides alone: a right X-Velmdoc-Token does not rescue a wrong bearer.
  if (auth.starts_with("Bearer ")) {
    // substr(7) drops "Bearer ". The prefix is case-sensitive, so "bearer T" falls through to the
    // X-Velmdoc-Token check.
    return core::ConstantTimeEquals(std::string_view(auth).substr(7), token);
  }
  // Without a bearer prefix, the Authorization header is ignored. A missing header compares as
  // empty and fails against the non-empty token.
  return core::ConstantTimeEquals(req.Header("X-Velmdoc-Token"), token);
}

// A text field; absent or null reads as empty (FieldsHaveTypes has checked the type).
std::string Text(const Json& body, const char* key) {
  // Values of any other type also read as empty.
  return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
}

// An absent, null or empty group becomes "markdown".
std::string GroupOr(const Json& body) {
  std::string group = Text(body, "group");
  return group.empty() ? "markdown" : group;
}

// Decodes a request body as an object; nullopt when it is not JSON of the expected shape.
std::optional<Json> DecodeObject(const std::string& body) {
  // With exceptions off, bad JSON parses to a discarded value, which is not an object.
  Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

// Absent or null "paths" gives an empty list. A non-array, or any element that is not a string,
// gives nullopt, which the caller answers with 400.
std::optional<std::vector<std::string>> Paths(const Json& body) {
  std::vector<std::string> paths;
  if (!body.contains("paths") || body["paths"].is_null()) return paths;
  if (!body["paths"].is_array()) return std::nullopt;
  for (const auto& p : body["paths"]) {
    if (!p.is_string()) return std::nullopt;
    paths.push_back(p.get<std::string>());
  }
  return paths;
}

// A key passes when it is absent, null or of the type the member-function pointer tests.
bool FieldsHaveTypes(const Json& body) {
  auto ok = [&body](const char* key, bool (Json::*is)() const noexcept) {
    return !body.contains(key) || body[key].is_null() || (body[key].*is)();
  };
  return ok("group", &Json::is_string) && ok("outputDir", &Json::is_string) &&
         ok("preserveStructure", &Json::is_boolean);
}

}  // namespace

// The bytes are hex-encoded as 48 characters. A failing random source is reported, not replaced.
core::Result<std::string> NewToken() {
  auto bytes = core::RandomBytes(24);
  if (!bytes) return core::Fail(core::Error::Wrap("agentapi: token", bytes.error()));
  return core::HexEncode(*bytes);
}

bool IsLoopbackAddress(std::string_view addr) { return net::IsLoopbackIP(addr); }

// The token is trimmed, so a token of spaces only becomes empty and Authorized then refuses
// everything.
Server::Server(std::shared_ptr<Backend> backend, std::string token)
    : backend_(std::move(backend)), token_(core::TrimSpace(token)) {}

Server::~Server() { Stop(); }

int Server::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

// mu_ is held through the whole start, so concurrent calls create one server and the others get
// its port.
core::Result<int> Server::Start(int port) {
  std::lock_guard lock(mu_);
  if (http_) return port_;
  net::ServerOptions options;
  options.port = port;
  options.read_timeout = std::chrono::seconds(5);
  options.log = [](std::string_view line) { logging::StdLog(line); };
  auto http = std::make_unique<net::HttpServer>(options);
  // Routes are installed before Start, so no request reaches a server without them.
  Routes(*http);
  if (auto started = http->Start(); !started) {
    return core::Fail(core::Error::Wrap("agentapi", started.error()));
  }
  // The port is read back from the server, so a requested port 0 is recorded as the port actually
  // bound.
  port_ = http->port();
  http_ = std::move(http);
  return port_;
}

// The server is stopped after mu_ is released, so port() is not blocked during the stop. A second
// call finds nothing to stop.
void Server::Stop() {
  std::unique_ptr<net::HttpServer> http;
  {
    std::lock_guard lock(mu_);
    http = std::move(http_);
    port_ = 0;
  }
  if (http) http->Stop();
}

void Server::Routes(net::HttpServer& http) {
  // Host and Origin are compared with the port the HttpServer reports at request time.
  net::HttpServer* self = &http;
  http.Use([self](const ServerRequest& req, ServerResponse& res) {
    int port = self->port();
    bool foreign_origin = req.HasHeader("Origin") && !LocalOrigin(req.Header("Origin"), port);
    // A request without an Origin header passes this check; a foreign one is refused.
    if (!LoopbackPeer(req) || !LocalHost(req.Header("Host"), port) || foreign_origin) {
      AnswerError(res, 403, "forbidden");
      return Verdict::kAnswered;
    }
    return Verdict::kNext;
  });
  // The token is tested before the method.
  http.Use([this](const ServerRequest& req, ServerResponse& res) {
    // This middleware runs only for requests that passed the loopback check.
    if (Authorized(req, token_)) return Verdict::kNext;
    AnswerError(res, 401, "unauthorized");
    return Verdict::kAnswered;
  });

  // The method comparison is exact and case-sensitive.
  auto only = [](const char* method, net::Handler handler) {
    return [method, handler](const ServerRequest& req, ServerResponse& res) {
      if (req.method() != method) return AnswerError(res, 405, "method not allowed");
      handler(req, res);
    };
  };
  // Each handler holds its own copy of the shared pointer, which keeps the Backend alive as long
  // as the handlers exist.
  std::shared_ptr<Backend> backend = backend_;
  // Not wrapped by `only`, so health answers any method once the token is accepted.
  net::Handler health = [](const ServerRequest&, ServerResponse& res) {
    Answer(res, 200, {{"ok", true}, {"service", "velmdoc-agent"}});
  };
  net::Handler tasks = only("GET", [backend](const ServerRequest&, ServerResponse& res) {
    auto json = backend->GetTasksJSON();
    // A backend error gives 500 with its text.
    if (!json) return AnswerError(res, 500, json.error().text());
    res.SetStatus(200);
    res.SetBody(*json, "application/json");
  });
  net::Handler files = only("POST", [backend](const ServerRequest& req, ServerResponse& res) {
    auto body = DecodeObject(req.body());
    std::optional<std::vector<std::string>> paths;
    // paths stays nullopt unless the body is an object with correctly typed fields. One 400 answer
    // covers every case, such as {"paths":"a.md"} or {"group":3}.
    if (body && FieldsHaveTypes(*body)) paths = Paths(*body);
    if (!paths) return AnswerError(res, 400, "invalid json");
    Answer(res, 200, {{"added", backend->AddFiles(*paths, GroupOr(*body))}});
  });
  net::Handler convert = only("POST", [backend](const ServerRequest& req, ServerResponse& res) {
    auto body = DecodeObject(req.body());
    if (!body || !FieldsHaveTypes(*body)) return AnswerError(res, 400, "invalid json");
    std::string output_dir = Text(*body, "outputDir");
    bool preserve = body->contains("preserveStructure") &&
                    (*body)["preserveStructure"].is_boolean() &&
                    (*body)["preserveStructure"].get<bool>();
    // preserve is false when the field is absent or null. A refusal from StartConversion is
    // answered with 400 and its text.
    if (auto started = backend->StartConversion(output_dir, preserve, GroupOr(*body)); !started) {
      return AnswerError(res, 400, started.error().text());
    }
    Answer(res, 200, {{"started", true}});
  });
  for (const char* method : kMethods) {
    http.Handle(method, "/health", health);
    http.Handle(method, "/tasks", tasks);
    http.Handle(method, "/files", files);
    http.Handle(method, "/convert/start", convert);
  }
}

}  // namespace velmdoc::agentapi
