/*
 * Tests the sign-in pieces used by browser flows: the random code verifier, the HTML page shown
 * after a callback, and the Loopback server that waits for one browser redirect. Each Loopback
 * test starts a server expecting a state, sends real HTTP requests to its port with a direct
 * client, reads the page's h1 with a regex, and then calls Wait for the outcome the request
 * produced. Reading /proc/net/tcp shows which address the server listens on, and that the socket
 * is gone after Stop or a timeout.
 */
#include "signin/oauth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/gofmt.h"
#include "net/http.h"
#include "net/url.h"
#include "support/raw_http.h"

namespace velmdoc::signin {
namespace {

using namespace std::chrono_literals;

// Sixty seconds in the milliseconds type Loopback::Start takes; long enough never to fire in these
// tests.
constexpr auto kLong = std::chrono::milliseconds(60s);

net::Response Get(int port, const std::string& path_and_query, const std::string& method = "GET") {
  net::Request req;
  req.method = method;
  req.url = core::Sprintf("http://127.0.0.1:%d%s", port, path_and_query);
  // A direct connection, so a proxy set in the environment never handles these loopback requests.
  req.proxy = net::Proxy::Direct();
  req.timeout = 20s;
  auto resp = net::Client().Do(core::Context::Background(), req);
  EXPECT_TRUE(resp) << resp.error().text();
  // A failed request has already been recorded as a test failure; callers then see an empty
  // Response.
  return resp ? *resp : net::Response{};
}

std::string Heading(const std::string& page) {
  std::smatch m;
  // The text of the first h1, or "" when there is none, as with an empty body.
  return std::regex_search(page, m, std::regex("<h1>([^<]*)</h1>")) ? m[1].str() : "";
}

// The local address of the socket listening on `port`, from /proc/net/tcp ("0100007F" is
// 127.0.0.1).
std::string ListeningAddress(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char want_port[8];
  // For port 8080 this gives ":1F90", the upper-case hex form ending the local address field.
  // Eight bytes hold the colon, four digits and the terminating nul.
  std::snprintf(want_port, sizeof want_port, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // In /proc/net/tcp the state 0A is LISTEN. The part before the colon is the hex local address.
    if (state == "0A" && local.ends_with(want_port)) return local.substr(0, local.find(':'));
  }
  return "";
}

TEST(VerifierTest, RandomURLSafeAndUnpadded) {
  auto a = GenerateVerifier();
  auto b = GenerateVerifier();
  ASSERT_TRUE(a && b);
  // 43 characters is 32 random bytes in unpadded base64url: 32 × 4 / 3 rounds up to 43.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[A-Za-z0-9_-]{43}"))) << *a;
}

TEST(CallbackPageTest, ChineseCardWithIconAndEscapedTexts) {
  std::string ok = CallbackPage("登录成功", "请返回 Velmdoc 继续使用。", true);
  EXPECT_NE(ok.find("lang=\"zh-CN\""), std::string::npos);
  EXPECT_NE(ok.find("<title>登录成功</title>"), std::string::npos);
  EXPECT_NE(ok.find("✅"), std::string::npos);
  // The title text "<b>" must come out escaped, so the raw tag never appears, and & must become
  // &amp;.
  std::string bad = CallbackPage("<b>", "a&b", false);
  EXPECT_NE(bad.find("❌"), std::string::npos);
  EXPECT_EQ(bad.find("<b>"), std::string::npos);
  EXPECT_NE(bad.find("a&amp;b"), std::string::npos);
}

TEST(LoopbackTest, CallbackOutcomesByQuery) {
  const std::string state = "s-expected";
  struct Case {
    const char* name;
    std::string query;
    std::string heading;  // empty: empty body
    std::string error;    // the outcome's error text; empty: a result
    std::string access;   // the result's token or code
    std::int64_t expires_in = 0;
    bool admin = false;
  };
  const Case cases[] = {
      {"cancelled", "?error=access_denied&state=s-expected", "登录失败", "oauth: access_denied"},
      {"error wins over a token", "?error=x&accessToken=t&state=s-expected", "登录失败",
       "oauth: x"},
      {"token set",
       "?accessToken=at&refreshToken=rt&expiresIn=60&userId=7&isAdmin=true&state=" + state,
       "登录成功", "", "at", 60, true},
      {"unparsable numbers are zero, admin only for exactly true",
       "?accessToken=at&expiresIn=soon&userId=x&isAdmin=TRUE&state=" + state, "登录成功", "", "at",
       0, false},
      {"code pair", "?code=c1&state=" + state, "登录成功", "", "c1"},
      {"token without state", "?accessToken=at", "安全验证失败", "oauth: state mismatch"},
      {"token with a wrong state", "?accessToken=at&state=s-other", "安全验证失败",
       "oauth: state mismatch"},
      {"state of another length", "?code=c&state=s-expected-and-more", "安全验证失败",
       "oauth: state mismatch"},
      {"nothing", "?state=" + state, "", "oauth: no token or code in callback"},
  };
  // From the cases: an error parameter wins over a token. The state must match exactly, and a
  // longer value with the right prefix fails too. Non-numeric expiresIn and userId become 0, and
  // isAdmin counts only when it is exactly lower-case true. A callback with neither token nor code
  // gets an empty body and no heading.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, since each server keeps only its first outcome.
    auto loop = Loopback::Start(core::Context::Background(), state, kLong);
    ASSERT_TRUE(loop) << loop.error().text();
    net::Response resp = Get((*loop)->port(), "/oauth/callback" + c.query);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers.Get("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(Heading(resp.body), c.heading);
    if (c.heading.empty()) EXPECT_EQ(resp.body, "");
    auto outcome = (*loop)->Wait(core::Context::Background());
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().text();
    // A code callback leaves AccessToken empty and fills Code and State instead, so the check
    // compares whichever field was filled.
    EXPECT_EQ(outcome->AccessToken.empty() ? outcome->Code : outcome->AccessToken, c.access);
    EXPECT_EQ(outcome->ExpiresIn, c.expires_in);
    EXPECT_EQ(outcome->IsAdmin, c.admin);
    if (!outcome->Code.empty()) EXPECT_EQ(outcome->State, state);
  }
}

TEST(LoopbackTest, StateMatchesOnceAndOnlyTheFirstOutcomeCounts) {
  auto loop = Loopback::Start(core::Context::Background(), "s1", kLong);
  ASSERT_TRUE(loop);
  const int port = (*loop)->port();
  // Many browsers racing with one state: exactly one is let in.
  constexpr int kRacers = 8;
  // Sized before the threads start, so each thread writes only its own slot and needs no lock.
  std::vector<std::string> headings(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      headings[i] =
          Heading(Get(port, core::Sprintf("/oauth/callback?accessToken=t%d&state=s1", i)).body);
    });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(std::count(headings.begin(), headings.end(), "登录成功"), 1);
  EXPECT_EQ(std::count(headings.begin(), headings.end(), "安全验证失败"), kRacers - 1);
  auto outcome = (*loop)->Wait(core::Context::Background());
  ASSERT_TRUE(outcome) << outcome.error().text();
  // The index of the thread that got the success heading tells which token, t<i>, Wait must
  // return.
  const int winner = std::find(headings.begin(), headings.end(), "登录成功") - headings.begin();
  EXPECT_EQ(outcome->AccessToken, core::Sprintf("t%d", winner));
  // A reused state is refused afterwards and changes nothing.
  EXPECT_EQ(Heading(Get(port, "/oauth/callback?accessToken=late&state=s1").body), "安全验证失败");
  // A second Wait returns the same first outcome; the late callback changed nothing.
  EXPECT_EQ((*loop)->Wait(core::Context::Background())->AccessToken, outcome->AccessToken);
}

TEST(LoopbackTest, ListensOnLoopbackOnlyAnswersOnlyTheCallbackAndGoesAway) {
  auto loop = Loopback::Start(core::Context::Background(), "s1", kLong);
  ASSERT_TRUE(loop);
  const int port = (*loop)->port();
  // The server is bound to loopback only, not to all interfaces.
  EXPECT_EQ(ListeningAddress(port), "0100007F");
  // Only the exact callback path is served: the root, a neighbour, a prefix and a trailing slash
  // all get 404.
  for (const char* path : {"/", "/favicon.ico", "/oauth/callbackx", "/oauth", "/oauth/callback/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get(port, std::string(path) + "?accessToken=t&state=s1").status, 404);
  }
  // Any method reaches the callback.
  EXPECT_EQ(Heading(Get(port, "/oauth/callback?code=c&state=s1", "POST").body), "登录成功");
  (*loop)->Stop();
  // After Stop nothing listens on the port and a raw connect fails.
  EXPECT_EQ(ListeningAddress(port), "");
  testing::RawConn conn(port);
  EXPECT_FALSE(conn.ok());
}

TEST(LoopbackTest, TimeOutAndCancellationEndTheWait) {
  {
    // With a 50 ms timeout, Wait ends on its own with the timeout message, and the socket is
    // already closed when it returns.
    auto loop = Loopback::Start(core::Context::Background(), "s1", 50ms);
    ASSERT_TRUE(loop);
    auto outcome = (*loop)->Wait(core::Context::Background());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "登录超时，请重试");
    EXPECT_EQ(ListeningAddress((*loop)->port()), "");
  }
  {
    core::Context app = core::Context::WithCancel(core::Context::Background());
    auto loop = Loopback::Start(app, "s1", kLong);
    ASSERT_TRUE(loop);
    // The context is cancelled from another thread while Wait blocks, and Wait's error is the text
    // of the cancel cause.
    std::thread quit([app] { app.Cancel(core::Error("app: shutting down")); });
    auto outcome = (*loop)->Wait(app);
    quit.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "app: shutting down");
  }
}

}  // namespace
}  // namespace velmdoc::signin
