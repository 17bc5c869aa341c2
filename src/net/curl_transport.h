// The libcurl transport: a shared connection cache, reused by every request.
#pragma once

#include <chrono>
#include <memory>

#include "net/http.h"

namespace velmdoc::net {

struct CurlTransportOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::seconds tcp_keepalive{30};  // 0: off
  std::chrono::seconds idle_connection_timeout{90};
  long max_idle_connections = 100;
  long max_connections_per_host = 0;  // 0: no limit
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlTransportOptions options = {});
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  core::Result<Response> RoundTrip(const core::Context& ctx, const Request& req) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide curl transport, created on first use.
std::shared_ptr<Transport> DefaultCurlTransport();

}  // namespace velmdoc::net
