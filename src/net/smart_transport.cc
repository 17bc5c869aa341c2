/*
 * Sends gateway requests through a direct or a proxied connection pool and keeps the working route
 * in an atomic. RoundTrip resolves the proxy for each request and tries the active route. On a
 * transport error or a 502/504 it retries once on the other route, which becomes active if it
 * works. Probe races HEAD requests on two threads that report into a shared ProbeReports, then
 * stores the first working route.
 */
#include "net/smart_transport.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/gofmt.h"
#include "core/strings.h"
#include "net/curl_transport.h"
#include "net/log_sink.h"
#include "net/proxy_resolve.h"
#include "net/url.h"

namespace velmdoc::net {
namespace {

using Clock = std::chrono::steady_clock;

// Slightly longer than each HEAD's own 3 s timeout, so the per-request timeout applies before the
// overall bound does.
constexpr auto kProbeBound = std::chrono::milliseconds(3500);
constexpr auto kProbeRequestTimeout = std::chrono::seconds(3);

// Each call builds a separate curl pool, so the direct and proxied routes never share idle
// connections.
std::shared_ptr<Transport> GatewayPool() {
  CurlTransportOptions o;
  o.connect_timeout = std::chrono::seconds(8);
  o.tcp_keepalive = std::chrono::seconds(30);
  o.idle_connection_timeout = std::chrono::seconds(90);
  o.max_idle_connections = 100;
  o.max_connections_per_host = 10;
  return std::make_shared<CurlTransport>(o);
}

Route Other(Route r) { return r == Route::kDirect ? Route::kProxy : Route::kDirect; }

// Among HTTP answers only 502 and 504 count; a 500 or 503 is returned normally and does not
// trigger failover.
bool IsGatewayFailure(const core::Result<Response>& outcome) {
  return !outcome || outcome->status == 502 || outcome->status == 504;
}

std::string FailureCause(const core::Result<Response>& outcome) {
  if (!outcome) return outcome.error().text();
  return "HTTP " + std::to_string(outcome->status);
}

// Only host and port reach the log, never the path or query. Text that does not parse is logged as
// given.
std::string HostOf(std::string_view url) {
  auto parsed = ParseURL(url);
  return parsed ? parsed->Authority() : std::string(url);
}

struct ProbeReport {
  Route route = Route::kDirect;
  Clock::duration latency{};
  bool ok = false;
};

// Reports of the two probe tasks; never more than two, so pushing never blocks. Shared with
// the context's callback, which may still run after a wait returned.
class ProbeReports : public std::enable_shared_from_this<ProbeReports> {
 public:
  void Push(ProbeReport r) {
    {
      std::lock_guard lock(mu_);
      reports_.push_back(r);
    }
    cv_.notify_all();
  }
  // The n-th report (0 or 1) once it arrived, nullopt when `ctx` ends first.
  std::optional<ProbeReport> Wait(const core::Context& ctx, std::size_t n) {
    // The callback holds its own reference, so it stays valid even if it runs after Wait has
    // returned.
    auto self = shared_from_this();
    auto id = ctx.Done().OnSet([self] {
      { std::lock_guard lock(self->mu_); }
      self->cv_.notify_all();
    });
    std::optional<ProbeReport> out;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return reports_.size() > n || ctx.IsDone(); });
      if (reports_.size() > n) out = reports_[n];
    }
    if (id != 0) ctx.Done().RemoveCallback(id);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ProbeReport> reports_;  // guarded by mu_
};

}  // namespace

std::string_view RouteName(Route route) {
  switch (route) {
    case Route::kDirect:
      return "direct";
    case Route::kProxy:
      return "proxy";
  }
  // Reached only for values cast from integers other than 0 and 1.
  return "unknown";
}

SmartTransport::SmartTransport(SmartTransportOptions options) : options_(std::move(options)) {
  // Empty pools and an empty resolver are filled in here, so Pool and RoundTrip can use them
  // without checks.
  if (!options_.direct) options_.direct = GatewayPool();
  if (!options_.proxied) options_.proxied = GatewayPool();
  if (!options_.resolve_proxy) options_.resolve_proxy = DefaultProxyResolver();
}

Transport& SmartTransport::Pool(Route route) const {
  return route == Route::kProxy ? *options_.proxied : *options_.direct;
}

core::Result<Response> SmartTransport::RoundTrip(const core::Context& ctx, const Request& req) {
  auto proxy = options_.resolve_proxy(req.url);
  Request direct_req = req;
  direct_req.proxy = Proxy::Direct();
  // A failed proxy lookup is treated like having no proxy: the request goes direct, with no
  // failover.
  if (!proxy || !*proxy) return options_.direct->RoundTrip(ctx, direct_req);
  Request proxied_req = req;
  proxied_req.proxy = Proxy::Explicit(**proxy);

  // The time-out covers both attempts: a failover never extends the caller's deadline.
  core::Context bounded = ctx;
  if (req.timeout.count() > 0) {
    bounded = core::Context::WithTimeout(ctx, req.timeout);
    // Per-attempt timeouts are cleared so that only the bounded context limits time. With a 10 s
    // timeout and a 7 s first attempt, the retry has 3 s left.
    direct_req.timeout = proxied_req.timeout = std::chrono::milliseconds(0);
  }
  auto send = [&](Route route) {
    Request attempt = route == Route::kProxy ? proxied_req : direct_req;
    if (req.on_body) {
      // A failed attempt's body must not reach the caller's stream ahead of the retry's.
      auto status = std::make_shared<int>(0);
      attempt.on_status = [status, &req](int s) {
        *status = s;
        if (req.on_status) req.on_status(s);
      };
      attempt.on_body = [status, &req](std::string_view chunk) -> core::Status {
        if (*status == 502 || *status == 504) return core::Ok();
        return req.on_body(chunk);
      };
    }
    return Pool(route).RoundTrip(bounded, attempt);
  };

  const Route primary = active_route();
  const Route secondary = Other(primary);
  auto first = send(primary);
  // If the deadline or a cancellation ended the first attempt, no second attempt is made.
  if (!IsGatewayFailure(first) || bounded.IsDone()) return first;

  const std::string cause = FailureCause(first);
  Log(LogLevel::kWarn, "smartconn: primary route failed, attempting failover",
      {{"from", std::string(RouteName(primary))},
       {"to", std::string(RouteName(secondary))},
       {"url", HostOf(req.url)},
       {"cause", cause}});
  auto second = send(secondary);
  // The active route changes only when the secondary works. If both routes fail, the next request
  // starts on the same primary.
  if (!IsGatewayFailure(second)) {
    active_.store(static_cast<std::int32_t>(secondary));
    Log(LogLevel::kInfo, "smartconn: failover succeeded, switched active route",
        {{"newRoute", std::string(RouteName(secondary))}});
    return second;
  }
  // A 502/504 from the secondary is returned unchanged; only a transport error is wrapped with
  // both causes.
  if (!second) {
    return core::Fail(core::Errorf("dual-route network error (primary: %s, secondary: %w)", cause,
                                   second.error()));
  }
  return second;
}

Route SmartTransport::Probe(const core::Context& ctx, std::string_view target) {
  // A blank target probes nothing and leaves the active route unchanged.
  if (core::TrimSpace(target).empty()) return active_route();
  auto proxy = options_.resolve_proxy("");
  if (!proxy || !*proxy) {
    active_.store(static_cast<std::int32_t>(Route::kDirect));
    return Route::kDirect;
  }

  auto bounded = core::Context::WithTimeout(ctx, kProbeBound);
  auto reports = std::make_shared<ProbeReports>();
  std::vector<std::thread> tasks;
  for (Route route : {Route::kDirect, Route::kProxy}) {
    // The tasks capture locals by reference, which holds only because both threads are joined
    // before Probe returns.
    tasks.emplace_back([&, route] {
      Request head;
      head.method = "HEAD";
      head.url = std::string(target);
      head.timeout = kProbeRequestTimeout;
      head.proxy = route == Route::kProxy ? Proxy::Explicit(**proxy) : Proxy::Direct();
      const auto start = Clock::now();
      auto outcome = Pool(route).RoundTrip(bounded, head);
      reports->Push({route, Clock::now() - start, !IsGatewayFailure(outcome)});
    });
  }

  // Both probes start together, so the first working report is also the lower latency; the
  // loser is stopped instead of being waited for.
  Route choice = Route::kDirect;
  // Report 1 is read only when report 0 failed or never arrived. If neither works in time, direct
  // is chosen.
  if (auto first = reports->Wait(bounded, 0); first && first->ok) {
    choice = first->route;
  } else if (auto second = reports->Wait(bounded, 1); second && second->ok) {
    choice = second->route;
  }
  // Cancelling ends the slower request, so the joins do not wait for its full timeout.
  bounded.Cancel();
  for (auto& t : tasks) t.join();

  active_.store(static_cast<std::int32_t>(choice));
  Log(LogLevel::kInfo, "smartconn: probe selected route",
      {{"route", std::string(RouteName(choice))}});
  return choice;
}

std::shared_ptr<SmartTransport> DefaultSmartTransport() {
  // Never destroyed: requests may still run on detached tasks while the process exits.
  static auto* transport = new std::shared_ptr<SmartTransport>(std::make_shared<SmartTransport>());
  return *transport;
}

Route ProbeTarget(const core::Context& ctx, std::string_view target) {
  return DefaultSmartTransport()->Probe(ctx, target);
}

}  // namespace velmdoc::net
