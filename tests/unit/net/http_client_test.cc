/*
 * Tests Client over a CurlTransport against a loopback httplib server with routes that echo
 * requests, report the peer port, and serve sized, chunked, slow and redirecting bodies. The
 * fixture unsets every proxy variable first, registers the routes in SetUp, and builds requests
 * through Make, which pins a direct proxy. The slow route writes one chunk, sets
 * first_chunk_sent_, and then blocks on release_ for at most kHandlerBound, so tests can end a
 * transfer in mid-body. TearDown sets release_, destroys the client and only then stops the
 * server. ProxyTest adds a second server acting as a forward proxy, and the last tests call
 * ProxyFromEnvironment directly.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/signal.h"
#include "net/curl_transport.h"
#include "net/http.h"
#include "net/proxy_env.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace velmdoc::net {
namespace {

using namespace std::chrono_literals;
using core::Context;
using testing::LoopbackServer;
using testing::ScopedEnv;

// Server handlers that wait for the test never wait longer than this.
constexpr auto kHandlerBound = 20s;

// Clears every proxy variable so the environment cannot steer requests.
class NoProxyEnv {
 private:
  // Each member keeps one variable unset while the object lives. Upper- and lower-case spellings
  // are both listed because the selection test sets them independently.
  ScopedEnv a_{"HTTP_PROXY", std::nullopt}, b_{"http_proxy", std::nullopt},
      c_{"HTTPS_PROXY", std::nullopt}, d_{"https_proxy", std::nullopt},
      e_{"NO_PROXY", std::nullopt}, f_{"no_proxy", std::nullopt}, g_{"ALL_PROXY", std::nullopt},
      h_{"all_proxy", std::nullopt};
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = srv_.server();
    // Lets a kept-alive connection carry up to 100 requests, so sequential requests in a test can
    // share one connection.
    s.set_keep_alive_max_count(100);
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) { Echo(req, res); });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) { Echo(req, res); });
    s.Put("/echo", [](const httplib::Request& req, httplib::Response& res) { Echo(req, res); });
    s.Patch("/echo", [](const httplib::Request& req, httplib::Response& res) { Echo(req, res); });
    s.Delete("/echo", [](const httplib::Request& req, httplib::Response& res) { Echo(req, res); });
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    s.Get("/sized", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'a'), "text/plain");
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      // Sent without a Content-Length. The provider writes 512-byte parts until offset reaches
      // 4096, so the body is eight parts of 'b', 4096 bytes in all.
      res.set_chunked_content_provider("text/plain",
                                       [](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= 4096) {
                                           sink.done();
                                           return true;
                                         }
                                         std::string part(512, 'b');
                                         return sink.write(part.data(), part.size());
                                       });
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain",
                                       [this](std::size_t offset, httplib::DataSink& sink) {
                                         // The first call writes five bytes and signals the test.
                                         // The next call blocks until release_ is set or
                                         // kHandlerBound passes, then ends the body.
                                         if (offset == 0) {
                                           bool ok = sink.write("first", 5);
                                           first_chunk_sent_.Set();
                                           return ok;
                                         }
                                         release_.WaitFor(kHandlerBound);
                                         sink.done();
                                         return true;
                                       });
    });
    s.Get("/redirect",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target"); });
    // Redirects to itself endlessly, so only the client's redirect limit can end the chain.
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.Get("/target", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("target", "text/plain");
    });
    srv_.Start();
  }
  void TearDown() override {
    release_.Set();
    // Closing pooled connections first lets the server's keep-alive workers finish at once.
    client_.reset();
    srv_.Stop();
  }

  // Reflects the method, the X-Custom and Content-Type headers, and the body back to the client. A
  // header the request lacked comes back as an empty value.
  static void Echo(const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Reply-Method", req.method);
    res.set_header("X-Reply-Custom", req.get_header_value("X-Custom"));
    res.set_header("X-Reply-Content-Type", req.get_header_value("Content-Type"));
    res.set_content(req.body, "text/plain");
  }

  Request Make(const std::string& method, const std::string& path) {
    Request req;
    req.method = method;
    req.url = srv_.Url(path);
    // A direct proxy keeps these loopback requests independent of any proxy setting.
    req.proxy = Proxy::Direct();
    return req;
  }

  NoProxyEnv no_proxy_env_;
  LoopbackServer srv_;
  // Held in an optional so TearDown can destroy the client, and with it any pooled connection,
  // before the server stops.
  std::optional<Client> client_{std::in_place, std::make_shared<CurlTransport>()};
  core::OneShot first_chunk_sent_;
  core::OneShot release_;
};

TEST_F(HttpClientTest, MethodsHeadersAndBodyRoundTrip) {
  struct Case {
    const char* method;
    std::string body;
  };
  const Case cases[] = {
      {"GET", ""},         {"POST", "{\"a\":1}"}, {"POST", ""},
      {"PUT", "put body"}, {"PATCH", "patch"},    {"DELETE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " body=" + c.body);
    Request req = Make(c.method, "/echo");
    req.headers.Add("X-Custom", "value with spaces");
    req.body = c.body;
    auto resp = client_->Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.body);
    // Three different spellings of header names are used here, so response header lookup must
    // ignore case.
    EXPECT_EQ(resp->headers.Get("x-reply-method"), c.method);
    EXPECT_EQ(resp->headers.Get("X-REPLY-CUSTOM"), "value with spaces");
    // No content type is invented for a body the caller did not label.
    EXPECT_EQ(resp->headers.Get("X-Reply-Content-Type"), "");
  }
}

TEST_F(HttpClientTest, SequentialRequestsReuseTheConnection) {
  auto first = client_->Do(Context::Background(), Make("GET", "/port"));
  auto second = client_->Do(Context::Background(), Make("GET", "/port"));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ASSERT_TRUE(second.has_value()) << second.error().text();
  // The server answers with the peer's port, so equal bodies mean the second request travelled
  // over the first connection.
  EXPECT_EQ(first->body, second->body);
}

TEST_F(HttpClientTest, HeaderWithLineBreakIsRejectedBeforeSending) {
  Request req = Make("GET", "/echo");
  // The CR LF would start a new header line on the wire. Do must refuse the request with
  // kErrBadRequest instead of sending it.
  req.headers.Add("X-Custom", "a\r\nX-Injected: 1");
  auto resp = client_->Do(Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(core::Is(resp.error(), kErrBadRequest)) << resp.error().text();
}

TEST_F(HttpClientTest, OverallTimeoutStopsASlowBody) {
  Request req = Make("GET", "/slow");
  // The 300 ms covers the whole exchange, so it fires while /slow is blocked after its first
  // chunk. The error carries both kErrTimeout and the general deadline kind.
  req.timeout = 300ms;
  auto resp = client_->Do(Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(core::Is(resp.error(), kErrTimeout)) << resp.error().text();
  EXPECT_TRUE(core::Is(resp.error(), core::kErrDeadlineExceeded));
  EXPECT_FALSE(release_.IsSet());  // it ended on its own, not because the server finished
}

TEST_F(HttpClientTest, ClientTimeoutAppliesToRequestsWithoutOne) {
  // The request leaves timeout unset, so the client-wide 300 ms default applies.
  client_->set_timeout(300ms);
  auto resp = client_->Do(Context::Background(), Make("GET", "/slow"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(core::Is(resp.error(), kErrTimeout)) << resp.error().text();
}

TEST_F(HttpClientTest, CancellingTheContextAbortsAnInFlightTransfer) {
  static constexpr core::ErrorKind kShutdown{"test: shutting down"};
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    // Cancels only once the first chunk is out, so the transfer is caught mid-body. If the chunk
    // never comes, nothing is cancelled and the request completes, failing the assertions below.
    if (first_chunk_sent_.WaitFor(kHandlerBound)) ctx.Cancel(core::Error(kShutdown));
  });
  auto resp = client_->Do(ctx, Make("GET", "/slow"));
  // Only after the transfer is over may the server finish its body.
  release_.Set();
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(core::Is(resp.error(), core::kErrCanceled)) << resp.error().text();
  EXPECT_TRUE(core::Is(resp.error(), kShutdown));
  // The error text names the method as Get followed by the quoted URL.
  EXPECT_NE(resp.error().text().find("Get \"" + srv_.Url("/slow") + "\""), std::string::npos)
      << resp.error().text();
}

TEST_F(HttpClientTest, ContextDeadlineIsNotTheRequestTimeout) {
  // A 200 ms context deadline with no request timeout: the error must be a deadline but must not
  // be classed as the client's own kErrTimeout.
  auto ctx = Context::WithTimeout(Context::Background(), 200ms);
  auto resp = client_->Do(ctx, Make("GET", "/slow"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(core::Is(resp.error(), core::kErrDeadlineExceeded)) << resp.error().text();
  EXPECT_FALSE(core::Is(resp.error(), kErrTimeout));
}

TEST_F(HttpClientTest, EndedContextSendsNothing) {
  auto ctx = Context::WithCancel(Context::Background());
  // The context is cancelled before Do, so no request is made and the error is kErrCanceled.
  ctx.Cancel();
  auto resp = client_->Do(ctx, Make("GET", "/echo"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(core::Is(resp.error(), core::kErrCanceled));
}

TEST_F(HttpClientTest, ResponseSizeCap) {
  struct Case {
    const char* path;
    std::int64_t max;
    bool ok;
  };
  // With max 1000, /sized is refused from its announced length and /chunked while streaming. With
  // max 4096, equal to both bodies, both succeed, so the cap is inclusive.
  const Case cases[] = {
      {"/sized", 1000, false},    // announced length over the cap
      {"/chunked", 1000, false},  // no length: stopped while streaming
      {"/sized", 4096, true},     // exactly the cap
      {"/chunked", 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " max=" + std::to_string(c.max));
    Request req = Make("GET", c.path);
    req.max_response_bytes = c.max;
    auto resp = client_->Do(Context::Background(), req);
    if (c.ok) {
      ASSERT_TRUE(resp.has_value()) << resp.error().text();
      EXPECT_EQ(resp->body.size(), 4096u);
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_TRUE(core::Is(resp.error(), kErrResponseTooLarge)) << resp.error().text();
    }
  }
}

TEST_F(HttpClientTest, BodyHandlerReceivesTheStream) {
  Request req = Make("GET", "/chunked");
  std::string streamed;
  // With on_body set, every chunk goes to the handler and the response body is left empty.
  req.on_body = [&](std::string_view chunk) -> core::Status {
    streamed.append(chunk);
    return core::Ok();
  };
  auto resp = client_->Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(streamed, std::string(4096, 'b'));
  EXPECT_TRUE(resp->body.empty());
}

TEST_F(HttpClientTest, BodyHandlerErrorAbortsTheTransfer) {
  static constexpr core::ErrorKind kDiskFull{"test: disk full"};
  Request req = Make("GET", "/slow");
  int calls = 0;
  // Fails on the very first chunk, "first". The transfer must stop there, so calls stays at 1 and
  // the handler's error kind comes back from Do.
  req.on_body = [&](std::string_view) -> core::Status {
    ++calls;
    return core::Fail(kDiskFull);
  };
  auto resp = client_->Do(Context::Background(), req);
  // Lets the blocked /slow handler finish now that Do has returned without it.
  release_.Set();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(core::Is(resp.error(), kDiskFull)) << resp.error().text();
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpClientTest, Redirects) {
  Request follow = Make("GET", "/redirect");
  auto followed = client_->Do(Context::Background(), follow);
  ASSERT_TRUE(followed.has_value()) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "target");
  // The response URL is the final one reached after following the redirect.
  EXPECT_EQ(followed->url, srv_.Url("/target"));

  Request stay = Make("GET", "/redirect");
  // Without following, the 302 and its Location header are returned as the response itself.
  stay.follow_redirects = false;
  auto kept = client_->Do(Context::Background(), stay);
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->headers.Get("location"), "/target");

  Request loop = Make("GET", "/loop");
  // The self-redirect never ends, so the limit of 3 must yield kErrTooManyRedirects.
  loop.max_redirects = 3;
  auto looped = client_->Do(Context::Background(), loop);
  ASSERT_FALSE(looped.has_value());
  EXPECT_TRUE(core::Is(looped.error(), kErrTooManyRedirects)) << looped.error().text();
}

TEST_F(HttpClientTest, ConnectionRefusedNamesMethodAndUrl) {
  // A port that was just free and has no listener.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 makes the kernel pick a free port. getsockname reads that port back, and
  // closing the socket leaves nothing listening on it.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  Request req;
  req.method = "POST";
  req.url = url;
  req.proxy = Proxy::Direct();
  auto resp = client_->Do(Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(core::Is(resp.error(), kErrConnect)) << resp.error().text();
  // The error text starts with the method as Post, the quoted URL and a colon, before the
  // transport's own message.
  EXPECT_TRUE(resp.error().text().starts_with("Post \"" + url + "\": ")) << resp.error().text();
}

// A forward proxy: answers absolute-form requests itself, naming what it was asked for.
class ProxyTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    // Answers every path with the request target and Host header, so a test can see that the proxy
    // received the full absolute URL.
    proxy_.server().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("proxied " + req.path + " host=" + req.get_header_value("Host"),
                      "text/plain");
    });
    proxy_.Start();
  }
  void TearDown() override {
    // The client goes before either server, so no pooled connection keeps a server worker busy
    // during Stop.
    client_.reset();
    proxy_.Stop();
    HttpClientTest::TearDown();
  }
  LoopbackServer proxy_;
};

TEST_F(ProxyTest, ExplicitProxyCarriesTheRequest) {
  Request req;
  // A .invalid host never resolves, so a successful answer can only come through the proxy.
  req.url = "http://service.invalid/v1/models";
  req.proxy = Proxy::Explicit(proxy_.Url(""));
  auto resp = client_->Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->body, "proxied http://service.invalid/v1/models host=service.invalid");
}

TEST_F(ProxyTest, EnvironmentProxyIsUsedButNeverForLoopback) {
  ScopedEnv http_proxy("HTTP_PROXY", proxy_.Url(""));
  Request remote;
  // The request sets no proxy of its own, and the body shows that HTTP_PROXY carried it.
  remote.url = "http://service.invalid/a";
  auto via_proxy = client_->Do(Context::Background(), remote);
  ASSERT_TRUE(via_proxy.has_value()) << via_proxy.error().text();
  EXPECT_EQ(via_proxy->body, "proxied http://service.invalid/a host=service.invalid");

  Request local = Make("GET", "/target");
  // Even with HTTP_PROXY set, a loopback URL goes direct, so the real /target route answers.
  local.proxy = Proxy::FromEnvironment();
  auto direct = client_->Do(Context::Background(), local);
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
  EXPECT_EQ(direct->body, "target");
}

TEST(ProxyFromEnvironmentTest, SelectsByScheme) {
  NoProxyEnv clean;
  ScopedEnv http("HTTP_PROXY", "proxy.example:3128");
  ScopedEnv http_lower("http_proxy", "http://ignored.example:1");
  ScopedEnv https("https_proxy", "https://secure.example:8443");
  // Entries are separated by commas and may carry surrounding spaces, which must be trimmed.
  ScopedEnv no_proxy("no_proxy",
                     " internal.example, .corp.example,*.lab.example, 10.0.0.0/8, 192.168.1.5,"
                     "ported.example:8080, [2001:db8::1]");
  struct Case {
    const char* url;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {"http://api.example/x", "http://proxy.example:3128"},
      {"https://api.example/x", "https://secure.example:8443"},
      {"ftp://api.example/x", std::nullopt},
      {"http://localhost:8080/", std::nullopt},
      {"http://127.0.0.2/", std::nullopt},
      {"http://[::1]:9/", std::nullopt},
      {"http://internal.example/", std::nullopt},
      {"http://a.internal.example/", std::nullopt},
      {"http://xinternal.example/", "http://proxy.example:3128"},
      {"http://corp.example/", "http://proxy.example:3128"},
      {"http://b.corp.example/", std::nullopt},
      {"http://c.lab.example/", std::nullopt},
      {"http://10.20.30.40/", std::nullopt},
      {"http://11.0.0.1/", "http://proxy.example:3128"},
      {"http://192.168.1.5:81/", std::nullopt},
      {"http://ported.example:8080/", std::nullopt},
      {"http://ported.example/", "http://proxy.example:3128"},
      {"https://[2001:db8::1]/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ProxyFromEnvironment(c.url);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // nullopt means the URL goes direct, and a string is the proxy URL to use.
    EXPECT_EQ(*got, c.proxy);
  }
}

TEST(ProxyFromEnvironmentTest, StarDisablesEveryProxy) {
  NoProxyEnv clean;
  ScopedEnv http("http_proxy", "http://proxy.example:3128");
  // A lone * in NO_PROXY turns off proxying for every host.
  ScopedEnv no_proxy("NO_PROXY", "*");
  auto got = ProxyFromEnvironment("http://api.example/");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
}

}  // namespace
}  // namespace velmdoc::net
