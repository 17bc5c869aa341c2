// HTTP requests and responses, the pluggable Transport and the Client that uses one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "net/headers.h"

namespace velmdoc::net {

// The response body grew past Request::max_response_bytes.
inline constexpr core::ErrorKind kErrResponseTooLarge{"net: response body too large"};
// Request::timeout or the connect time-out passed. Also Is(core::kErrDeadlineExceeded).
inline constexpr core::ErrorKind kErrTimeout{"net: timeout"};
// More redirects than Request::max_redirects.
inline constexpr core::ErrorKind kErrTooManyRedirects{"net: too many redirects"};
// The server could not be reached (name resolution or connect failed).
inline constexpr core::ErrorKind kErrConnect{"net: cannot connect"};
// The server's name could not be resolved. Also Is(kErrConnect).
inline constexpr core::ErrorKind kErrNameResolution{"net: cannot resolve host"};
// The request itself is unusable (bad URL, bad proxy URL, unsupported scheme).
inline constexpr core::ErrorKind kErrBadRequest{"net: bad request"};

enum class ProxyMode {
  kDirect,           // never use a proxy
  kFromEnvironment,  // HTTPS_PROXY / HTTP_PROXY / NO_PROXY (and lower-case forms)
  kExplicit,         // Proxy::url
};

struct Proxy {
  ProxyMode mode = ProxyMode::kFromEnvironment;
  std::string url;  // only for kExplicit, e.g. "http://127.0.0.1:3128"

  static Proxy Direct() { return {ProxyMode::kDirect, {}}; }
  static Proxy FromEnvironment() { return {ProxyMode::kFromEnvironment, {}}; }
  static Proxy Explicit(std::string url) { return {ProxyMode::kExplicit, std::move(url)}; }
};

// Receives the response body in chunks as it arrives. An error aborts the transfer and is
// returned (wrapped) from RoundTrip.
using BodyHandler = std::function<core::Status(std::string_view chunk)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{0};  // 0: the transport's default
  std::chrono::milliseconds timeout{0};          // whole exchange incl. body; 0: none
  std::int64_t max_response_bytes = 0;           // 0: no limit
  // Past max_response_bytes the body is cut there and the exchange ends as a response
  // instead of failing with kErrResponseTooLarge.
  bool cut_at_max = false;
  bool follow_redirects = true;
  int max_redirects = 10;
  Proxy proxy;
  // When set, the body goes here instead of Response::body.
  BodyHandler on_body;
  // Told the status of each response as its header arrives (redirects and interim answers
  // too); the last one before the body is the body's.
  std::function<void(int status)> on_status;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final response
  std::string body;
  std::string url;  // the final URL after redirects
};

// One exchange over some connection machinery. Implementations are safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  // Any answered status is a response; only transport failures are errors. When `ctx` ends the
  // transfer stops promptly and the error wraps the context's cause.
  virtual core::Result<Response> RoundTrip(const core::Context& ctx, const Request& req) = 0;
};

class Client {
 public:
  // Uses the process-wide curl transport.
  Client();
  explicit Client(std::shared_ptr<Transport> transport);

  // `timeout` applies to requests that carry none of their own.
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  const std::shared_ptr<Transport>& transport() const { return transport_; }

  core::Result<Response> Do(const core::Context& ctx, Request req) const;
  core::Result<Response> Get(const core::Context& ctx, std::string url) const;
  core::Result<Response> Post(const core::Context& ctx, std::string url, std::string content_type,
                              std::string body) const;

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::milliseconds timeout_{0};
};

// "Get", "Post", ...: the method as error texts show it.
std::string MethodForText(std::string_view method);

}  // namespace velmdoc::net
