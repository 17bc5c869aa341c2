/*
 * Tests signin::Service from start to end against a FakeGateway. SetUp saves a config whose API
 * bases point at the gateway. Each Service gets a browser opener that records the address and then
 * runs a test callback in place of a real browser, so browser flows are driven from inside
 * StartKESTOLogin or StartGoogleLogin while they wait for the loopback callback. Tests then check
 * the returned status, the config as saved on disk and the events the service emitted. SessionTest
 * starts from a stored session that has already expired, for the refresh and sign-out tests.
 */
#include "signin/service.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/gofmt.h"
#include "logging/logging.h"
#include "net/http.h"
#include "net/url.h"
#include "support/fake_gateway.h"
#include "support/fixtures.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace velmdoc::signin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeGateway;
using testing::TempHome;

// What the browser gets from an address: the final page after redirects.
net::Response Browse(const std::string& url) {
  net::Request req;
  req.url = url;
  // A direct connection, so a proxy set in the environment never handles the gateway or loopback
  // requests.
  req.proxy = net::Proxy::Direct();
  req.timeout = 20s;
  auto resp = net::Client().Do(core::Context::Background(), req);
  EXPECT_TRUE(resp) << resp.error().text();
  // A failed request has already been recorded as a test failure; callers then see an empty
  // Response.
  return resp ? *resp : net::Response{};
}

std::string QueryParam(const std::string& url, const std::string& key) {
  auto parsed = net::ParseURL(url);
  if (!parsed) return "";
  // The first value for key in the URL's query. It is "" when the URL does not parse or the key is
  // missing.
  for (const auto& [k, v] : net::ParseQuery(parsed->raw_query)) {
    if (k == key) return v;
  }
  return "";
}

// The port of the loopback redirect an opened sign-in address carries.
int CallbackPort(const std::string& opened) {
  // The redirect parameter is itself a URL, and its port is the loopback server's. It is 0 when
  // the URL or port is missing.
  auto parsed = net::ParseURL(QueryParam(opened, "redirect"));
  return parsed && !parsed->port.empty() ? std::stoi(parsed->port) : 0;
}

// The text of the first h1, or "" when there is none.
std::string Heading(const std::string& page) {
  std::smatch m;
  return std::regex_search(page, m, std::regex("<h1>([^<]*)</h1>")) ? m[1].str() : "";
}

struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> list;
  EventSink Sink() {
    // The lambda captures this, so the Events object must outlive every service using the sink.
    // The lock keeps calls from any thread from racing on list.
    return [this](const std::string& name, const json& data) {
      std::lock_guard lock(mu);
      list.emplace_back(name, data);
    };
  }
};

class SignInTest : public ::testing::Test {
 public:
  void SetUp() override {
    gateway_.Start();
    config::Config cfg = config::DefaultConfig();
    // Both the API base and the KESTO base point at the fake gateway, and the gateway is started
    // first so its url is known.
    cfg.APIBaseURL = gateway_.url();
    cfg.KestoAPIURL = gateway_.url();
    ASSERT_TRUE(config::Save(cfg));
  }

  // A service whose browser is `browser`; it records each address it is asked to open.
  Service Make(std::function<void(const std::string& url)> browser,
               std::chrono::milliseconds callback_timeout = 60s) {
    ServiceOptions o;
    // Each address is recorded before the test browser runs, in opened_, which is shared by every
    // service built in one test. A null browser leaves the flow waiting for its timeout or for a
    // cancel.
    o.open_browser = [this, browser](const std::string& url) -> core::Status {
      opened_.push_back(url);
      if (browser) browser(url);
      return core::Ok();
    };
    o.emit = events_.Sink();
    o.callback_timeout = callback_timeout;
    return Service(o);
  }

  // The gateway page's link with that id, followed.
  net::Response Follow(const std::string& page_url, const std::string& link_id) {
    net::Response page = Browse(page_url);
    std::smatch m;
    // The gateway page writes id before href. The href is relative, so it is joined to the gateway
    // url.
    std::regex link("id=\"" + link_id + "\" href=\"([^\"]+)\"");
    EXPECT_TRUE(std::regex_search(page.body, m, link)) << page.body;
    return Browse(gateway_.url() + m[1].str());
  }

  // Load is dereferenced without a check; SetUp has always saved a config first.
  config::Config Stored() { return *config::Load(); }
  // Signed out, as before any sign-in.
  void SignOutInConfig() {
    config::Config cfg = Stored();
    cfg.AccessToken.clear();
    cfg.RefreshToken.clear();
    // The chained assignment sets both the expiry and the user id to 0.
    cfg.TokenExpires = cfg.UserID = 0;
    cfg.KestoAPIKey.clear();
    ASSERT_TRUE(config::Save(cfg));
  }
  std::string FileText() { return testing::ReadAll(*config::ConfigPath()); }

  TempHome home_;
  FakeGateway gateway_;
  Events events_;
  std::vector<std::string> opened_;
};

TEST_F(SignInTest, GatewayPageSignInSavesProtectedTokensAndMakesTheKey) {
  std::string last_page;
  Service s =
      Make([&](const std::string& url) { last_page = Heading(Follow(url, "approve").body); });
  // The browser callback follows the approve link synchronously, so the callback has been handled
  // before StartKESTOLogin's wait, and the call returns success.
  auto st = s.StartKESTOLogin(core::Context::Background());
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(last_page, "登录成功");

  ASSERT_EQ(opened_.size(), 1u);
  const std::string& url = opened_[0];
  // The redirect is percent-encoded and always points at 127.0.0.1.
  EXPECT_TRUE(url.starts_with(gateway_.url() +
                              "/static/desktop_oauth.html?redirect=http%3A%2F%2F127.0.0.1%3A"))
      << url;
  EXPECT_TRUE(std::regex_match(QueryParam(url, "redirect"),
                               std::regex(R"(http://127\.0\.0\.1:\d+/oauth/callback)")));
  // The state is 43 characters, the same length as a verifier.
  EXPECT_EQ(QueryParam(url, "state").size(), 43u);

  json state = gateway_.State();
  config::Config cfg = Stored();
  EXPECT_EQ(cfg.AccessToken, state["accessTokens"].back());
  EXPECT_EQ(cfg.RefreshToken, state["refreshTokens"].back());
  EXPECT_EQ(cfg.UserID, 7);
  // The expiry must lie within 60 s of now plus 7200 s, the token lifetime the fake gateway hands
  // out.
  EXPECT_NEAR(static_cast<double>(cfg.TokenExpires), std::time(nullptr) + 7200.0, 60);
  ASSERT_EQ(state["keys"].size(), 1u);
  EXPECT_EQ(cfg.KestoAPIKey, state["keys"][0]["key"]);
  // Stored protected, never in the clear.
  const std::string file = FileText();
  EXPECT_EQ(file.find(cfg.AccessToken), std::string::npos);
  EXPECT_EQ(file.find(cfg.RefreshToken), std::string::npos);
  EXPECT_EQ(file.find(cfg.KestoAPIKey), std::string::npos);
  EXPECT_TRUE(s.GetKESTOSessionState()["loggedIn"].get<bool>());
  // A sign-in started by the call itself emits no events.
  EXPECT_TRUE(events_.list.empty());
  // The callback server is gone once the method returned.
  EXPECT_FALSE(testing::RawConn(CallbackPort(url)).ok());
}

TEST_F(SignInTest, GoogleSignInExchangesTheCodeWithTheSameRedirect) {
  Service s = Make([](const std::string& url) { Browse(url); });
  auto st = s.StartGoogleLogin(core::Context::Background());
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_TRUE(opened_[0].starts_with(gateway_.url() + "/api/iam/desktop/oauth/google?redirect="));
  json calls = gateway_.State()["calls"];
  json exchange;
  // Scans every recorded gateway call for the code exchange. If there are several, the last one is
  // kept.
  for (const auto& c : calls) {
    if (c["path"] == "/api/iam/oauth/google/callback")
      exchange = json::parse(c["body"].get<std::string>());
  }
  ASSERT_TRUE(exchange.is_object());
  // The exchange must carry the same redirect and state as the address that was opened.
  EXPECT_EQ(exchange["redirect"], QueryParam(opened_[0], "redirect"));
  EXPECT_EQ(exchange["state"], QueryParam(opened_[0], "state"));
  EXPECT_FALSE(Stored().AccessToken.empty());
}

TEST_F(SignInTest, BrowserFlowsThatStoreNothing) {
  struct Case {
    const char* name;
    std::function<void(SignInTest&, const std::string& url)> browser;
    std::string error;  // the pending call's error
  };
  // Sends a query straight to the loopback redirect, skipping the gateway page.
  auto callback = [](const std::string& url, const std::string& query) {
    return Browse(QueryParam(url, "redirect") + query);
  };
  const Case cases[] = {
      {"cancel on the gateway page",
       [](SignInTest& t, const std::string& url) {
         EXPECT_EQ(Heading(t.Follow(url, "deny").body), "登录失败");
       },
       "oauth: access_denied"},
      {"forged state",
       [&](SignInTest&, const std::string& url) {
         EXPECT_EQ(Heading(callback(url, "?accessToken=forged&state=guess").body), "安全验证失败");
       },
       "oauth: state mismatch"},
      {"token without state",
       [&](SignInTest&, const std::string& url) { callback(url, "?accessToken=forged"); },
       "oauth: state mismatch"},
      {"code the gateway never issued",
       [&](SignInTest&, const std::string& url) {
         // The state is right here, so the failure comes from the gateway rejecting the code
         // during the exchange.
         callback(url, "?code=made-up&state=" + QueryParam(url, "state"));
       },
       "登录验证失败: invalid code"},
      {"nothing in the callback",
       [&](SignInTest&, const std::string& url) { callback(url, "?state=x"); },
       "oauth: no token or code in callback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service per case. The key check below shows that even a failed exchange stores no
    // key.
    Service s = Make([&](const std::string& url) { c.browser(*this, url); });
    auto st = s.StartKESTOLogin(core::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_TRUE(Stored().AccessToken.empty());
    EXPECT_TRUE(Stored().KestoAPIKey.empty());
  }
}

TEST_F(SignInTest, PendingBrowserSignInEndsOnTimeOutAndOnShutdown) {
  {
    // No browser and a 50 ms callback timeout: nothing ever arrives.
    Service s = Make(nullptr, 50ms);
    auto st = s.StartKESTOLogin(core::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "登录超时，请重试");
  }
  {
    core::Context app = core::Context::WithCancel(core::Context::Background());
    // The cancel happens inside the opener, before the flow starts waiting, and the call still
    // ends with the cancel cause's text.
    Service s = Make([app](const std::string&) { app.Cancel(core::Error("app: shutting down")); });
    auto st = s.StartGoogleLogin(app);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "app: shutting down");
  }
  // Every loopback port that was opened must be closed once its call returned.
  for (const auto& url : opened_) {
    EXPECT_FALSE(testing::RawConn(CallbackPort(url)).ok());
  }
  EXPECT_TRUE(Stored().AccessToken.empty());
}

TEST_F(SignInTest, SecondStartRunsItsOwnFlowWithItsOwnState) {
  // The first flow stays pending while a second one starts; neither accepts the other's state.
  core::OneShot first_opened;
  std::string first_url;
  Service first = Make([&](const std::string& url) {
    first_url = url;
    first_opened.Set();
  });
  core::Status first_result;
  std::thread pending([&] { first_result = first.StartKESTOLogin(core::Context::Background()); });
  ASSERT_TRUE(first_opened.WaitFor(30s));

  Service second = Make([&](const std::string& url) {
    EXPECT_NE(QueryParam(url, "redirect"), QueryParam(first_url, "redirect"));
    // The second flow's server receives the first flow's state and refuses it.
    Browse(QueryParam(url, "redirect") + "?accessToken=x&state=" + QueryParam(first_url, "state"));
  });
  auto st = second.StartKESTOLogin(core::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "oauth: state mismatch");

  // The first flow, still pending, completes with its own state after the second one failed.
  EXPECT_EQ(Heading(Follow(first_url, "approve").body), "登录成功");
  pending.join();
  EXPECT_TRUE(first_result) << first_result.error().text();
  EXPECT_FALSE(Stored().AccessToken.empty());
}

TEST_F(SignInTest, CallbackTokenDetails) {
  // Another account was signed in before: its key goes, a fresh one is made for the new user.
  config::Config before = Stored();
  before.UserID = 99;
  before.KestoAPIKey = "sk-velm-previous-account-key";
  ASSERT_TRUE(config::Save(before));
  Service s = Make([this](const std::string& url) {
    json t = gateway_.Session();
    // The access token comes from the gateway's session, so creating the key succeeds.
    // expiresIn=soon is not a number.
    Browse(
        QueryParam(url, "redirect") + "?accessToken=" + t["accessToken"].get<std::string>() +
        "&refreshToken=r&expiresIn=soon&userId=7&isAdmin=true&state=" + QueryParam(url, "state"));
  });
  const std::int64_t signed_in_at = std::time(nullptr);
  ASSERT_TRUE(s.StartKESTOLogin(core::Context::Background()));
  config::Config cfg = Stored();
  EXPECT_NE(cfg.KestoAPIKey, "sk-velm-previous-account-key");
  EXPECT_TRUE(cfg.KestoAPIKey.starts_with("sk-velm-"));
  EXPECT_TRUE(cfg.IsAdmin);
  // An unparsable expiry means the token expires at once.
  EXPECT_GE(cfg.TokenExpires, signed_in_at);
  EXPECT_LE(cfg.TokenExpires, signed_in_at + 5);
  // Not logged in, because the stored token already counts as expired.
  EXPECT_FALSE(s.GetKESTOSessionState()["loggedIn"].get<bool>());
}

TEST_F(SignInTest, EmailOperationsAndTheirErrors) {
  struct Case {
    const char* name;
    std::function<core::Status(Service&)> call;
    std::string error;  // empty: success
    bool signed_in;
  };
  const auto ctx = core::Context::Background();
  // Each case starts signed out. The register case uses 123456 and the wrong-code case 000000;
  // "already registered" uses the address the log-in case signs in with.
  const Case cases[] = {
      {"send code", [&](Service& s) { return s.SendEmailCode(ctx, "new@example.com"); }, "", false},
      {"wrong password",
       [&](Service& s) { return s.EmailLogin(ctx, "tester@example.com", "wrong"); },
       "email login: invalid email or password", false},
      {"wrong code",
       [&](Service& s) { return s.RegisterEmail(ctx, "new@example.com", "password1", "000000"); },
       "email register: 验证码错误", false},
      {"already registered",
       [&](Service& s) {
         return s.RegisterEmail(ctx, "tester@example.com", "password1", "123456");
       },
       "email register: email already registered", false},
      {"log in", [&](Service& s) { return s.EmailLogin(ctx, "tester@example.com", "secret-pass"); },
       "", true},
      {"register",
       [&](Service& s) { return s.RegisterEmail(ctx, "new@example.com", "password1", "123456"); },
       "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignOutInConfig();
    Service s = Make(nullptr);
    auto st = c.call(s);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
    EXPECT_EQ(!Stored().AccessToken.empty(), c.signed_in);
    EXPECT_EQ(!Stored().KestoAPIKey.empty(), c.signed_in);
  }
}

TEST_F(SignInTest, EmailTransportAndAnswerFailures) {
  struct Case {
    const char* name;
    std::string base_url;  // empty: the fake gateway
    json fault;            // on /api/iam/login-email
    std::string error;
  };
  // A free loopback port with nothing listening, so the connection is refused.
  const int closed = testing::FreeLoopbackPort();
  const Case cases[] = {
      {"nobody listening", core::Sprintf("http://127.0.0.1:%d", closed), nullptr,
       "email login: 服务器不可达，请检查网络连接"},
      {"unresolvable name", "http://gateway.velmdoc.invalid", nullptr,
       "email login: 无法解析服务器地址，请检查网络连接"},
      {"non-envelope failure",
       "",
       {{"status", 502}, {"body", "  <html>Bad Gateway</html>\n"}, {"contentType", "text/html"}},
       "email login: HTTP 502: <html>Bad Gateway</html>"},
      {"envelope refusal inside a 200",
       "",
       {{"body", R"({"code":1001,"msg":"账户已冻结"})"}},
       "email login: 账户已冻结"},
      {"answer without a token",
       "",
       {{"body", R"({"code":200,"data":{"userId":7}})"}},
       "登录失败：服务器未返回令牌"},
  };
  // From the cases: a non-envelope failure shows the status and the body trimmed of surrounding
  // space and newline. An envelope refusal inside a 200 shows its msg. A 200 without a token gets
  // its own message without the email login prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = Stored();
    // The trailing slash on the gateway url must not break how paths are joined.
    cfg.APIBaseURL = c.base_url.empty() ? gateway_.url() + "/" : c.base_url;
    ASSERT_TRUE(config::Save(cfg));
    // Faults are replaced on every case. An empty object clears the previous case's fault.
    gateway_.Control(
        {{"faults", c.fault.is_null() ? json::object() : json{{"/api/iam/login-email", c.fault}}}});
    Service s = Make(nullptr);
    auto st = s.EmailLogin(core::Context::Background(), "tester@example.com", "secret-pass");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_TRUE(Stored().AccessToken.empty());
  }
}

TEST_F(SignInTest, KeyFailureAfterSignInKeepsTheSession) {
  // The login itself succeeds, but creating the key fails with 500. The error has a fixed prefix,
  // the token is kept and no key is stored.
  gateway_.Control({{"faults", {{"/api/console/api-keys", {{"status", 500}, {"body", ""}}}}}});
  Service s = Make(nullptr);
  auto st = s.EmailLogin(core::Context::Background(), "tester@example.com", "secret-pass");
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().text().starts_with("账号已登录，但模型连接尚未准备好: 检查模型访问凭据失败: "))
      << st.error().text();
  EXPECT_FALSE(Stored().AccessToken.empty());
  EXPECT_TRUE(Stored().KestoAPIKey.empty());
  EXPECT_TRUE(s.GetKESTOSessionState()["loggedIn"].get<bool>());
}

class SessionTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    session_ = gateway_.Session();
    config::Config cfg = Stored();
    cfg.AccessToken = session_["accessToken"];
    cfg.RefreshToken = session_["refreshToken"];
    // Expired ten seconds ago, so the session state reads as logged out until a refresh.
    cfg.TokenExpires = std::time(nullptr) - 10;  // expired
    cfg.UserID = 7;
    cfg.IsAdmin = true;
    // A real key from the gateway, so the state reports hasApiKey.
    cfg.KestoAPIKey = gateway_.Admin("keys")["key"];
    ASSERT_TRUE(config::Save(cfg));
  }
  json session_;
};

TEST_F(SessionTest, RefreshSavesTheNewTokensForTheSameUser) {
  Service s = Make(nullptr);
  EXPECT_FALSE(s.GetKESTOSessionState()["loggedIn"].get<bool>());
  ASSERT_TRUE(s.RefreshKESTOToken(core::Context::Background()));
  config::Config cfg = Stored();
  EXPECT_NE(cfg.AccessToken, session_["accessToken"]);
  EXPECT_EQ(cfg.AccessToken, gateway_.State()["accessTokens"].back());
  EXPECT_EQ(cfg.UserID, 7);
  EXPECT_TRUE(cfg.IsAdmin);
  json state = s.GetKESTOSessionState();
  // After a refresh the state has exactly these four fields, with expiresAt equal to the stored
  // expiry.
  EXPECT_EQ(state, (json{{"loggedIn", true},
                         {"hasApiKey", true},
                         {"userId", 7},
                         {"expiresAt", cfg.TokenExpires}}));
  EXPECT_TRUE(events_.list.empty());
}

TEST_F(SessionTest, RefusedRefreshSignsOutButKeepsKeyAndAdminFlag) {
  // The gateway refuses the refresh. The session fields are cleared while the key and the admin
  // flag stay, and one auth-changed event reports the sign-out.
  gateway_.Control({{"refuseRefresh", true}});
  const std::string key = Stored().KestoAPIKey;
  Service s = Make(nullptr);
  auto st = s.RefreshKESTOToken(core::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "登录已过期，请重新登录");
  config::Config cfg = Stored();
  EXPECT_EQ(cfg.AccessToken, "");
  EXPECT_EQ(cfg.RefreshToken, "");
  EXPECT_EQ(cfg.TokenExpires, 0);
  EXPECT_EQ(cfg.UserID, 0);
  EXPECT_EQ(cfg.KestoAPIKey, key);
  EXPECT_TRUE(cfg.IsAdmin);
  ASSERT_EQ(events_.list.size(), 1u);
  EXPECT_EQ(events_.list[0].first, "velmdoc:auth-changed");
  EXPECT_EQ(events_.list[0].second, (json{{"loggedIn", false}}));

  // Without a refresh token there is nothing to ask.
  auto again = s.RefreshKESTOToken(core::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "无刷新令牌，请重新登录");
}

TEST_F(SessionTest, EmptyRefreshedTokenChangesNothing) {
  // A 200 answer with an empty access token must fail and leave the stored config equal to before.
  gateway_.Control({{"faults",
                     {{"/api/iam/oauth/refresh",
                       {{"body", R"({"code":200,"data":{"accessToken":"","expiresIn":60}})"}}}}}});
  const config::Config before = Stored();
  Service s = Make(nullptr);
  auto st = s.RefreshKESTOToken(core::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "刷新令牌失败：服务器返回空令牌");
  EXPECT_EQ(Stored(), before);
}

TEST_F(SessionTest, SignOutClearsTheSessionInTheFileAndTellsThePage) {
  Service s = Make(nullptr);
  const std::string access = Stored().AccessToken;
  // Unlike a refused refresh, signing out also clears the key and the admin flag. It emits
  // auth-changed first and config-updated second.
  ASSERT_TRUE(s.LogoutKESTO());
  config::Config cfg = Stored();
  EXPECT_EQ(cfg.AccessToken, "");
  EXPECT_EQ(cfg.RefreshToken, "");
  EXPECT_EQ(cfg.KestoAPIKey, "");
  EXPECT_EQ(cfg.UserID, 0);
  EXPECT_FALSE(cfg.IsAdmin);
  EXPECT_EQ(cfg.APIBaseURL, gateway_.url());  // other settings stay
  const std::string file = FileText();
  // The TOML file keeps the keys, now with empty string values.
  EXPECT_TRUE(std::regex_search(file, std::regex("\\naccess_token = \"\"\\n"))) << file;
  EXPECT_TRUE(std::regex_search(file, std::regex("\\nkesto_api_key = \"\"\\n")));
  ASSERT_EQ(events_.list.size(), 2u);
  EXPECT_EQ(events_.list[0].first, "velmdoc:auth-changed");
  EXPECT_EQ(events_.list[0].second, (json{{"loggedIn", false}}));
  EXPECT_EQ(events_.list[1].first, "velmdoc:config-updated");
  EXPECT_EQ(events_.list[1].second["accessToken"], "");
  EXPECT_EQ(s.GetKESTOSessionState(),
            (json{{"loggedIn", false}, {"hasApiKey", false}, {"userId", 0}, {"expiresAt", 0}}));
}

TEST(SessionStateTest, WithoutAProfileOnlyLoggedOut) {
  // With HOME and USERPROFILE both unset, the state holds only loggedIn false.
  testing::ScopedEnv home("HOME", std::nullopt);
  testing::ScopedEnv profile("USERPROFILE", std::nullopt);
  Service s(ServiceOptions{});
  EXPECT_EQ(s.GetKESTOSessionState(), (json{{"loggedIn", false}}));
}

}  // namespace
}  // namespace velmdoc::signin
