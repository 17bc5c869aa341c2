/*
 * Sends JSON requests to the gateway and turns the replies into statuses. Do builds the request:
 * URL, query, JSON body, bearer, a 30-second bound and a cap on the body size. Send follows
 * redirects by hand and only within the same origin. Decide decodes the {code, msg, data} envelope
 * for both 2xx and error statuses. When the envelope reports an expired session and a refresher is
 * set, RefreshAndRepeat gets a new token and repeats the call on a copy of the client that has no
 * refresher. Transport failures are mapped to this package's own error kinds.
 */
#include "kestoapi/client.h"

#include <chrono>

#include "core/gofmt.h"
#include "core/strings.h"
#include "logging/logging.h"
#include "net/smart_transport.h"
#include "net/url.h"

namespace velmdoc::kestoapi {
namespace {

using nlohmann::json;

constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Response bodies are capped at 1 << 20 = 1048576 bytes.
constexpr std::int64_t kMaxBody = 1 << 20;
constexpr int kMaxRedirects = 10;

// Logged excerpts keep the first 500 bytes, which can split a character made of several bytes.
std::string Head(std::string_view body) { return std::string(body.substr(0, 500)); }

// Keys come out in map order, and each value becomes its own pair: {"a": ["1", "2"]} gives
// "a=1&a=2". A key with an empty list adds nothing.
std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [key, values] : query) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += net::QueryEscape(key) + "=" + net::QueryEscape(value);
    }
  }
  return out;
}

// True once `ctx` has ended or its deadline has passed. The transport stops at the deadline by
// the clock, which can be before the context's timer has ended it.
bool OutOfTime(const core::Context& ctx) {
  if (ctx.IsDone()) return true;
  auto deadline = ctx.Deadline();
  return deadline && core::Context::Clock::now() >= *deadline;
}

// Deadlines first; the rest by what kind of network failure it was. Causes are not kept.
core::Error WrapNetworkError(const core::Error& err, const core::Context& bounded) {
  // A deadline error counts as the request timeout only when the bounded context really is out of
  // time. Otherwise it goes on to the checks below.
  if (OutOfTime(bounded) && err.Is(core::kErrDeadlineExceeded)) {
    return core::Error(kErrRequestTimeout);
  }
  if (err.Is(net::kErrNameResolution)) return core::Error(kErrNameNotResolved);
  if (err.Is(net::kErrBadRequest) || err.Is(net::kErrTooManyRedirects) ||
      err.Is(core::kErrCanceled)) {
    return core::Error(kErrNetworkFailed);
  }
  if (err.Is(net::kErrTimeout)) return core::Error(kErrConnectTimeout);
  return core::Error(kErrUnreachable);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The envelope's shape: an object (or null) whose code is an integer and msg a text.
struct Envelope {
  int code = 0;
  std::string msg;
  std::optional<json> data;
};

// A missing or null code leaves 0, and so does a body that is null as a whole. DecodeEnvelope then
// rejects it, since only 200 passes.
core::Result<Envelope> ParseEnvelope(const json& j) {
  if (!j.is_object() && !j.is_null()) {
    return core::Fail(core::Error(
        kErrDecode, "json: cannot unmarshal " + std::string(j.type_name()) + " into an envelope"));
  }
  Envelope env;
  if (j.is_null()) return env;
  if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return core::Fail(core::Error(kErrDecode, "json: envelope code is not an integer"));
    }
    env.code = it->get<int>();
  }
  if (auto it = j.find("msg"); it != j.end() && !it->is_null()) {
    if (!it->is_string())
      return core::Fail(core::Error(kErrDecode, "json: envelope msg is not a text"));
    env.msg = it->get<std::string>();
  }
  // The data member is kept even when it is null; DecodeEnvelope later skips null data.
  if (auto it = j.find("data"); it != j.end()) env.data = *it;
  return env;
}

}  // namespace

core::Status DecodeEnvelope(std::string_view bytes, const Decoder& dest) {
  // An empty body succeeds without calling dest, so the decoder's target keeps its earlier value.
  if (bytes.empty()) return core::Ok();
  json parsed = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  core::Result<Envelope> env =
      parsed.is_discarded()
          ? core::Result<Envelope>(core::Fail(core::Error(kErrDecode, "invalid JSON")))
          : ParseEnvelope(parsed);
  // When the body is not an envelope, a decoder may still accept the whole parsed body. Without a
  // decoder, the mismatch is ignored. Invalid JSON with a decoder fails.
  if (!env) {
    if (!dest) return core::Ok();
    if (!parsed.is_discarded() && dest(parsed)) return core::Ok();
    return core::Fail(core::Errorf("解析响应失败: %w", env.error()));
  }
  // Any code other than 200 becomes an APIError, and an empty msg gets a default text. For
  // example, {"code":401,"msg":""} becomes an APIError with code 401 and that default text.
  if (env->code != 200)
    return core::Fail(APIError(env->code, env->msg.empty() ? "请求失败" : env->msg));
  // dest runs only for data that is present and not null, so {"code":200} succeeds without
  // touching dest.
  if (dest && env->data && !env->data->is_null()) {
    if (auto st = dest(*env->data); !st) {
      return core::Fail(core::Errorf("解析响应数据失败: %w", st.error()));
    }
  }
  return core::Ok();
}

Client Client::New(std::string_view base_url, std::shared_ptr<net::Transport> transport) {
  Client c;
  // Trailing slashes are stripped so that Do can join the base URL to a path that starts with one
  // slash.
  c.base_url_ = std::string(core::TrimRightChar(core::TrimSpace(base_url), '/'));
  c.transport_ = transport ? std::move(transport) : net::DefaultSmartTransport();
  return c;
}

Client Client::WithBearer(std::string bearer) const {
  Client c = *this;
  c.bearer_ = std::move(bearer);
  return c;
}

Client Client::WithRefresher(Refresher refresher) const {
  Client c = *this;
  c.refresher_ = std::move(refresher);
  return c;
}

core::Result<net::Response> Client::Send(const core::Context& ctx, net::Request req) const {
  // Redirects are followed by hand so that the bearer never travels to another origin.
  for (int hop = 0;; ++hop) {
    // Every hop uses the same bounded context, so the 30-second limit covers the whole redirect
    // chain.
    net::Response resp = TRY(transport_->RoundTrip(ctx, req));
    std::string location = resp.headers.Get("Location").value_or("");
    // A redirect status with no Location is returned as it stands, and Decide handles it like any
    // other reply that is not 2xx.
    if (!IsRedirect(resp.status) || location.empty()) return resp;
    // hop counts the redirects already followed, so after ten have been followed, the next
    // redirect response fails.
    if (hop == kMaxRedirects) {
      return core::Fail(
          core::KindErrorf(net::kErrTooManyRedirects, "stopped after %d redirects", kMaxRedirects));
    }
    auto from = net::ParseURL(req.url);
    auto ref = net::ParseURL(location);
    if (!from || !ref) return core::Fail(core::Error(net::kErrBadRequest, "bad redirect location"));
    // Relative locations resolve against the current URL. The result must keep the same scheme and
    // the same authority, compared case-insensitively, so moving from https to http also counts as
    // foreign.
    net::URL next = net::ResolveReference(*from, *ref);
    if (next.scheme != from->scheme ||
        core::AsciiLower(next.Authority()) != core::AsciiLower(from->Authority())) {
      return core::Fail(core::Error(kErrForeignRedirect));
    }
    req.url = next.String();
    // 301, 302 and 303 turn any method except HEAD into a GET with no body. 307 and 308 resend the
    // same method and body.
    if (resp.status <= 303 && req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
      req.headers.Remove("Content-Type");
    }
  }
}

core::Status Client::Do(const core::Context& ctx, std::string_view method, std::string_view path,
                        const Query& query, const std::optional<json>& body,
                        const Decoder& dest) const {
  if (base_url_.empty()) return core::Fail(kErrNoBaseURL);
  net::Request req;
  req.method = method.empty() ? "GET" : std::string(method);
  req.url = base_url_ + (path.empty() || path.front() != '/' ? "/" : "") + std::string(path);
  if (!query.empty()) req.url += "?" + EncodeQuery(query);
  if (body) {
    try {
      // nlohmann's dump throws when a string in the body is not valid UTF-8.
      req.body = body->dump();
    } catch (const json::exception& e) {
      return core::Fail(core::Errorf("序列化请求失败: %w", core::Error(e.what())));
    }
    req.headers.Set("Content-Type", "application/json");
  }
  if (!bearer_.empty()) req.headers.Set("Authorization", "Bearer " + bearer_);
  req.headers.Set("Accept", "application/json");
  // Redirects are left to Send so that the same-origin check always applies.
  req.follow_redirects = false;
  req.max_response_bytes = kMaxBody;
  req.cut_at_max = true;

  // Only the transport gets the bounded context. Decide and a refresh get the caller's ctx, so a
  // repeated call gets a fresh 30 seconds of its own.
  auto bounded = core::Context::WithTimeout(ctx, kRequestTimeout);
  auto resp = Send(bounded, req);
  if (!resp) {
    logging::Error("kestoapi: request failed",
                   {"method", req.method, "url", req.url, "error", resp.error()});
    // A foreign redirect keeps its own kind instead of being mapped to a network failure.
    if (resp.error().Is(kErrForeignRedirect)) return core::Fail(resp.error());
    return core::Fail(WrapNetworkError(resp.error(), bounded));
  }
  return Decide(ctx, req, *resp, method, path, query, body, dest);
}

core::Status Client::Decide(const core::Context& ctx, const net::Request& req,
                            const net::Response& resp, std::string_view method,
                            std::string_view path, const Query& query,
                            const std::optional<json>& body, const Decoder& dest) const {
  // For a 2xx reply, the envelope decides the result. A session-expiry error leads to a refresh
  // when a refresher is set, and any other failure is logged along with an excerpt of the body.
  if (resp.status >= 200 && resp.status <= 299) {
    auto st = DecodeEnvelope(resp.body, dest);
    if (st) return st;
    if (refresher_ && IsSessionExpired(st.error())) {
      return RefreshAndRepeat(ctx, st.error(), req.url, method, path, query, body, dest);
    }
    logging::Error("kestoapi: decode failed", {"method", req.method, "url", req.url, "error",
                                               st.error(), "body", Head(resp.body)});
    return st;
  }
  logging::Error("kestoapi: HTTP error",
                 {"method", req.method, "url", req.url, "status",
                  static_cast<std::int64_t>(resp.status), "body", Head(resp.body)});
  auto st = DecodeEnvelope(resp.body, dest);
  // For a reply that is not 2xx, only an API error from the envelope is returned as it stands. An
  // empty or undecodable body, or an envelope whose code is 200, gives an HTTPError carrying the
  // status and the body.
  if (!st && st.error().kind() == &kErrAPI) {
    if (refresher_ && IsSessionExpired(st.error())) {
      return RefreshAndRepeat(ctx, st.error(), req.url, method, path, query, body, dest);
    }
    return st;
  }
  return core::Fail(HTTPError(resp.status, resp.body));
}

core::Status Client::RefreshAndRepeat(const core::Context& ctx, const core::Error& expired,
                                      const std::string& url, std::string_view method,
                                      std::string_view path, const Query& query,
                                      const std::optional<json>& body, const Decoder& dest) const {
  logging::Error(
      "kestoapi: session expired, attempting refresh",
      {"method", method.empty() ? "GET" : std::string(method), "url", url, "error", expired});
  // The refresher gets the caller's context. A failure and an empty token both end as
  // kErrSessionExpired, and the cause is only logged.
  auto token = refresher_(ctx);
  if (!token || token->empty()) {
    logging::Warn("kestoapi: token refresh failed",
                  {"error", token ? std::string("empty token returned") : token.error().text()});
    return core::Fail(kErrSessionExpired);
  }
  // The repeat has no refresher: a call is refreshed at most once.
  Client again = WithBearer(*token);
  again.refresher_ = nullptr;
  return again.Do(ctx, method, path, query, body, dest);
}

}  // namespace velmdoc::kestoapi
