/*
 * Tests a transport that can reach a server either directly or through a proxy and switches to the
 * other route when the first one fails. The same file also tests proxy resolution, reading GNOME
 * proxy settings and the stall guard that wraps the transport. RouteServer counts hits per route,
 * telling them apart by the Via header that the local tinyproxy adds, and it can make either route
 * fail or hang. The fixture starts that proxy in SetUp and builds transports whose resolver always
 * names it. Tests call RoundTrip or Probe, then check the returned body or status, the active
 * route and the per-route hit counts.
 */
#include "net/smart_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/signal.h"
#include "net/proxy_resolve.h"
#include "net/stall_guard.h"
#include "platform/desktop_proxy.h"
#include "stalling_body.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "tinyproxy.h"

namespace velmdoc::net {
namespace {

using namespace std::chrono_literals;
using core::Context;
using testing::LoopbackServer;
using testing::ScopedEnv;

// Blocked handlers are released by the test; this only bounds a broken test.
constexpr auto kHandlerBound = 20s;

// The split between direct and proxied hit counts rests on this header alone.
bool Proxied(const httplib::Request& req) { return req.has_header("Via"); }

// One server reached both directly and through tinyproxy (which adds "Via"). Each route can be
// made to fail with a gateway status or to hang until released.
class RouteServer {
 public:
  // kOk answers with a body naming the route. kGatewayFailure answers 504 on the direct route and
  // 502 on the proxied one. kHang blocks until release_ is set or kHandlerBound passes.
  enum class Mode { kOk, kGatewayFailure, kHang };

  RouteServer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      // The probe path gets an empty default response and is not counted, so the hit counts and
      // bodies_ hold only the tests' own requests.
      if (req.path == "/ready-probe") return;  // the server's own start-up check
      const bool proxied = Proxied(req);
      Mode mode;
      {
        // The hit count, the body and the mode are handled under the lock, but the wait and the
        // reply happen outside it, so a hung handler never blocks SetModes or the counters.
        std::lock_guard lock(mu_);
        (proxied ? proxied_hits_ : direct_hits_)++;
        bodies_.push_back(req.body);
        mode = proxied ? proxied_mode_ : direct_mode_;
      }
      // Once released, a kHang handler falls through to the normal ok reply below.
      if (mode == Mode::kHang) release_.WaitFor(kHandlerBound);
      if (mode == Mode::kGatewayFailure) {
        // The two statuses differ so a test can tell whose answer came back; for example, a 502
        // means the proxied route answered.
        res.status = proxied ? 502 : 504;
        res.set_content("gateway down", "text/plain");
        return;
      }
      res.set_content(proxied ? "via proxy" : "direct", "text/plain");
    };
    // The same handler covers GET, POST and OPTIONS on every path, so any request the transport
    // sends reaches it.
    server_.server().Get(".*", handle);
    server_.server().Post(".*", handle);
    server_.server().Options(".*", handle);
    server_.Start();
  }
  ~RouteServer() {
    // The release comes before the stop so that waiting handlers return at once instead of holding
    // Stop for up to kHandlerBound.
    release_.Set();
    server_.Stop();
  }

  void SetModes(Mode direct, Mode proxied) {
    std::lock_guard lock(mu_);
    direct_mode_ = direct;
    proxied_mode_ = proxied;
  }
  int direct_hits() {
    std::lock_guard lock(mu_);
    return direct_hits_;
  }
  int proxied_hits() {
    std::lock_guard lock(mu_);
    return proxied_hits_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  // After Stop the port is closed, so later requests to Url fail with a connection error;
  // BothRoutesFailing depends on this.
  void Stop() {
    release_.Set();
    server_.Stop();
  }

 private:
  core::OneShot release_;
  std::mutex mu_;
  Mode direct_mode_ = Mode::kOk;     // guarded by mu_
  Mode proxied_mode_ = Mode::kOk;    // guarded by mu_
  int direct_hits_ = 0;              // guarded by mu_
  int proxied_hits_ = 0;             // guarded by mu_
  std::vector<std::string> bodies_;  // guarded by mu_
  // This member is declared after the state its handler uses, so it is destroyed before mu_ and
  // release_.
  LoopbackServer server_;
};

using Mode = RouteServer::Mode;

class SmartTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Every fixture test needs the proxy running; if it fails to start, the test stops and shows
    // the proxy's log.
    ASSERT_TRUE(proxy_.Start(&why)) << why;
  }

  // Loopback targets never take an environment proxy, so the tests name the proxy directly.
  std::shared_ptr<SmartTransport> Transport() {
    SmartTransportOptions o;
    std::string url = proxy_.Url();
    // The resolver ignores the URL it is given and always returns the proxy, so loopback targets
    // still have a second route.
    o.resolve_proxy = [url](std::string_view) -> core::Result<std::optional<std::string>> {
      return url;
    };
    return std::make_shared<SmartTransport>(o);
  }

  core::Result<Response> Get(SmartTransport& t, const std::string& url) {
    Request req;
    req.url = url;
    req.timeout = 15s;
    return t.RoundTrip(Context::Background(), req);
  }

  TinyProxy proxy_;
};

// The first request gets a 504 on the direct route and is answered through the proxy. The proxy
// route then stays active for the later requests.
TEST_F(SmartTransportTest, DirectFailureFailsOverToProxyWhichStaysActive) {
  RouteServer server;
  server.SetModes(Mode::kGatewayFailure, Mode::kOk);
  auto t = Transport();
  ASSERT_EQ(t->active_route(), Route::kDirect);

  auto first = Get(*t, server.Url("/v1/models"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "via proxy");
  EXPECT_EQ(t->active_route(), Route::kProxy);

  // Later requests start on the proxy: the direct route is not tried again.
  for (int i = 0; i < 3; ++i) {
    auto again = Get(*t, server.Url("/v1/models"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "via proxy");
  }
  // One direct hit from the first request; proxied hits are 1 from the first request plus 3 from
  // the loop, making 4.
  EXPECT_EQ(server.direct_hits(), 1);
  EXPECT_EQ(server.proxied_hits(), 4);
}

TEST_F(SmartTransportTest, ProxyDownFallsBackToDirect) {
  RouteServer server;
  server.SetModes(Mode::kGatewayFailure, Mode::kOk);
  auto t = Transport();
  ASSERT_TRUE(Get(*t, server.Url("/a")));
  ASSERT_EQ(t->active_route(), Route::kProxy);

  // With the proxy gone, the active proxy route fails with an error, so the transport must return
  // to the direct route and make it active again.
  proxy_.Stop();
  server.SetModes(Mode::kOk, Mode::kOk);
  auto resp = Get(*t, server.Url("/b"));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "direct");
  EXPECT_EQ(t->active_route(), Route::kDirect);
}

TEST_F(SmartTransportTest, BothRoutesFailing) {
  auto t = Transport();
  {
    // Both answer with gateway statuses: the secondary's answer comes back, the route stays.
    RouteServer server;
    server.SetModes(Mode::kGatewayFailure, Mode::kGatewayFailure);
    auto resp = Get(*t, server.Url("/x"));
    ASSERT_TRUE(resp);
    // 502 is the proxied route's status, so the secondary's answer is the one returned. The route
    // stays direct because neither route succeeded.
    EXPECT_EQ(resp->status, 502);
    EXPECT_EQ(t->active_route(), Route::kDirect);
  }
  // Both fail with errors: one error naming both causes, the secondary's kind kept.
  RouteServer gone;
  const std::string url = gone.Url("/x");
  // The server and the proxy are both stopped, so each route fails to connect and there is no
  // status to fall back on.
  gone.Stop();
  proxy_.Stop();
  auto resp = Get(*t, url);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().text().starts_with("dual-route network error (primary: "))
      << resp.error().text();
  EXPECT_NE(resp.error().text().find(", secondary: "), std::string::npos);
  EXPECT_TRUE(resp.error().Is(kErrConnect)) << resp.error().text();
}

TEST_F(SmartTransportTest, PostBodyIsSentAgainUnchangedOnTheSecondaryRoute) {
  RouteServer server;
  server.SetModes(Mode::kGatewayFailure, Mode::kOk);
  auto t = Transport();
  Request req;
  req.method = "POST";
  req.url = server.Url("/api/console/api-keys");
  req.headers.Set("Content-Type", "application/json");
  req.body = R"({"name":"Velmdoc"})";
  req.timeout = 15s;
  auto resp = t->RoundTrip(Context::Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "via proxy");
  // The server sees the body twice, once from the failed direct attempt and once through the
  // proxy, and both copies must be byte for byte the same.
  EXPECT_EQ(server.bodies(), (std::vector<std::string>{req.body, req.body}));
}

TEST_F(SmartTransportTest, StreamedBodyCarriesOnlyTheAnsweringRoutesBytes) {
  RouteServer server;
  server.SetModes(Mode::kGatewayFailure, Mode::kOk);
  auto t = Transport();
  // The updater's way: a stall-guarded download, streamed.
  StallGuardTransport guard(t, 10s);
  std::string streamed;
  Request req;
  req.url = server.Url("/download");
  // The callback receives streamed chunks. The expected result shows that the direct route's
  // "gateway down" body never reaches it; only the answering route's bytes do.
  req.on_body = [&](std::string_view chunk) -> core::Status {
    streamed.append(chunk);
    return core::Ok();
  };
  auto resp = guard.RoundTrip(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(streamed, "via proxy");
}

TEST_F(SmartTransportTest, NoRequestWaitsPastItsTimeoutAcrossFailover) {
  RouteServer server;
  // Both routes hang, so the single one-second timeout has to cover the whole request, failover
  // included.
  server.SetModes(Mode::kHang, Mode::kHang);
  auto t = Transport();
  Request req;
  req.url = server.Url("/slow");
  req.timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  auto resp = t->RoundTrip(Context::Background(), req);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(core::kErrDeadlineExceeded)) << resp.error().text();
  // A second attempt with a fresh time-out would take two seconds.
  EXPECT_LT(took, 1900ms);
  // The deadline runs out during the direct attempt, so no request ever reaches the proxied
  // handler.
  EXPECT_EQ(server.proxied_hits(), 0);
}

TEST_F(SmartTransportTest, ProbePicksTheRouteThatAnswersFirst) {
  struct Case {
    const char* name;
    Mode direct, proxied;
    Route want;
  };
  // A hanging route loses to one that answers. When both routes answer with a gateway status, the
  // probe stays on the direct route.
  const Case cases[] = {
      {"direct hangs", Mode::kHang, Mode::kOk, Route::kProxy},
      {"proxy hangs", Mode::kOk, Mode::kHang, Route::kDirect},
      {"direct 504", Mode::kGatewayFailure, Mode::kOk, Route::kProxy},
      {"both fail", Mode::kGatewayFailure, Mode::kGatewayFailure, Route::kDirect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteServer server;
    server.SetModes(c.direct, c.proxied);
    auto t = Transport();
    EXPECT_EQ(t->Probe(Context::Background(), server.Url("/")), c.want);
    EXPECT_EQ(t->active_route(), c.want);
  }
}

// Without a proxy, Probe picks the direct route without sending anything, and RoundTrip returns
// the direct route's 504 as it is.
TEST(SmartTransportNoProxyTest, EverythingGoesDirectAndTheProbeSendsNothing) {
  RouteServer server;
  server.SetModes(Mode::kGatewayFailure, Mode::kOk);
  SmartTransportOptions o;
  o.resolve_proxy = [](std::string_view) -> core::Result<std::optional<std::string>> {
    return std::nullopt;
  };
  SmartTransport t(o);
  EXPECT_EQ(t.Probe(Context::Background(), server.Url("/")), Route::kDirect);
  EXPECT_EQ(server.direct_hits() + server.proxied_hits(), 0);
  Request req;
  req.url = server.Url("/v1/models");
  auto resp = t.RoundTrip(Context::Background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 504);  // no failover without a proxy
  EXPECT_EQ(server.direct_hits(), 1);
  EXPECT_EQ(server.proxied_hits(), 0);
}

TEST(ResolveProxyURLTest, EnvironmentThenDesktopWithNoProxyExclusions) {
  struct Case {
    const char* name;
    const char* https_proxy;
    const char* no_proxy;
    std::optional<std::string> desktop;
    const char* url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"environment proxy", "proxy.invalid:3128", "", std::nullopt, "https://gw.invalid/v1/models",
       "http://proxy.invalid:3128"},
      {"environment wins over desktop", "http://proxy.invalid:3128", "", "desk.invalid:8080",
       "https://gw.invalid/", "http://proxy.invalid:3128"},
      {"NO_PROXY domain excludes, no desktop", "proxy.invalid:3128", ".invalid", std::nullopt,
       "https://api.gw.invalid/", std::nullopt},
      {"NO_PROXY host excludes, desktop answers", "proxy.invalid:3128", "gw.invalid",
       "desk.invalid:8080", "https://gw.invalid/", "http://desk.invalid:8080"},
      {"NO_PROXY star", "proxy.invalid:3128", "*", std::nullopt, "https://gw.invalid/",
       std::nullopt},
      {"no request: the site root decides", "proxy.invalid:3128", "site.invalid", std::nullopt, "",
       std::nullopt},
      {"desktop URL kept", "", "", "https://desk.invalid:8443", "https://gw.invalid/",
       "https://desk.invalid:8443"},
      {"nothing anywhere", "", "", std::nullopt, "https://gw.invalid/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv a("HTTPS_PROXY",
                *c.https_proxy ? std::optional<std::string>(c.https_proxy) : std::nullopt);
    // The lower-case and HTTP variants are cleared so that only the case's HTTPS_PROXY and
    // NO_PROXY affect the result.
    ScopedEnv b("https_proxy", std::nullopt), d("HTTP_PROXY", std::nullopt),
        e("http_proxy", std::nullopt), f("no_proxy", std::nullopt);
    ScopedEnv g("NO_PROXY", *c.no_proxy ? std::optional<std::string>(c.no_proxy) : std::nullopt);
    auto got = ResolveProxyURL(c.url, "https://site.invalid", [&] { return c.desktop; });
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  ScopedEnv a("HTTPS_PROXY", std::nullopt), b("https_proxy", std::nullopt);
  // A desktop proxy URL with no host must be refused as a bad proxy URL rather than returned.
  auto bad = ResolveProxyURL("https://gw.invalid/", "", [] { return std::string("http://"); });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrBadProxyURL));
}

// Each listing line holds a schema, a key and a value. Manual mode prefers the https host and port
// and falls back to http when the https host is empty; the modes none and auto give no proxy.
TEST(DesktopProxyTest, GnomeManualProxyPrefersHttps) {
  const std::string base =
      "org.gnome.system.proxy autoconfig-url ''\n"
      "org.gnome.system.proxy.http host 'web.corp'\n"
      "org.gnome.system.proxy.http port 8080\n";
  struct Case {
    const char* name;
    std::string listing;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"mode none", base + "org.gnome.system.proxy mode 'none'\n", std::nullopt},
      {"manual, http only", base + "org.gnome.system.proxy mode 'manual'\n", "web.corp:8080"},
      {"manual, https too",
       base + "org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy.https host "
              "'tls.corp'\norg.gnome.system.proxy.https port 3129\n",
       "tls.corp:3129"},
      {"manual, empty https host",
       base + "org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy.https host ''\n",
       "web.corp:8080"},
      {"auto mode is not read", base + "org.gnome.system.proxy mode 'auto'\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::ProxyFromGnomeSettings(c.listing), c.want);
  }
}

// A body that sends its first chunk, then waits (stalled) or keeps trickling.
class StallGuardTest : public ::testing::Test {
 protected:
  // /stall sends "first" and then waits on release_; /trickle keeps sending bytes.
  void SetUp() override {
    testing::ServeStallingBody(server_.server(), "/stall", release_);
    server_.server().Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        // A byte every 300 ms for 2.4 s: far longer than the 1.5 s idle limit in total.
        for (int i = 0; i < 8; ++i) {
          sink.write("x", 1);
          std::this_thread::sleep_for(300ms);
        }
        sink.done();
        return true;
      });
    });
    server_.Start();
  }
  void TearDown() override {
    // The release comes before the stop so the stalling body's provider returns instead of holding
    // the server for up to 20 s.
    release_.Set();
    server_.Stop();
  }

  core::OneShot release_;
  LoopbackServer server_;
};

TEST_F(StallGuardTest, ClosesAStalledBodyAndLeavesATricklingOneAlone) {
  // The resolver given in the options never returns a proxy, so every request goes only on the
  // direct route.
  StallGuardTransport guard(std::make_shared<SmartTransport>(SmartTransportOptions{
                                nullptr, nullptr,
                                [](std::string_view) -> core::Result<std::optional<std::string>> {
                                  return std::nullopt;
                                }}),
                            1500ms);
  Request stalled;
  stalled.url = server_.Url("/stall");
  auto failed = guard.RoundTrip(Context::Background(), stalled);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(kErrBodyStalled)) << failed.error().text();

  Request trickle;
  trickle.url = server_.Url("/trickle");
  auto ok = guard.RoundTrip(Context::Background(), trickle);
  ASSERT_TRUE(ok) << ok.error().text();
  // Eight loop passes, one "x" each.
  EXPECT_EQ(ok->body, "xxxxxxxx");
}

}  // namespace
}  // namespace velmdoc::net
