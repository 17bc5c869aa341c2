// The transport of the gateway clients and the updater: a direct and a proxied connection pool,
// one active route shared by every user, failover to the other route and a start-up probe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace velmdoc::net {

enum class Route : std::int32_t { kDirect = 0, kProxy = 1 };

// "direct", "proxy", or "unknown" for any other value.
std::string_view RouteName(Route route);

// The proxy for a request URL, or (for an empty URL) the one used without a request.
using ProxyResolver = std::function<core::Result<std::optional<std::string>>(std::string_view url)>;

struct SmartTransportOptions {
  // The two pools; curl pools with the shared gateway settings when null.
  std::shared_ptr<Transport> direct;
  std::shared_ptr<Transport> proxied;
  // Per-request proxy choice; the environment's, then the desktop's, when unset.
  ProxyResolver resolve_proxy;
};

class SmartTransport final : public Transport {
 public:
  explicit SmartTransport(SmartTransportOptions options = {});

  // Sends on the active route; a transport error or a 502/504 answer is retried once on the
  // other route, which becomes the active one when it works. Request::timeout bounds the whole
  // exchange, failover included.
  core::Result<Response> RoundTrip(const core::Context& ctx, const Request& req) override;

  // Races a HEAD of `target` over both routes and makes the faster working one active.
  Route Probe(const core::Context& ctx, std::string_view target);

  Route active_route() const { return static_cast<Route>(active_.load()); }

 private:
  Transport& Pool(Route route) const;

  SmartTransportOptions options_;
  std::atomic<std::int32_t> active_{static_cast<std::int32_t>(Route::kDirect)};
};

// The process-wide smart transport, created on first use.
std::shared_ptr<SmartTransport> DefaultSmartTransport();
// Probe on the shared transport (the start-up probe).
Route ProbeTarget(const core::Context& ctx, std::string_view target);

}  // namespace velmdoc::net
