#include "kestoapi/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "config/config.h"
#include "core/gofmt.h"
#include "kestoapi/console.h"
#include "kestoapi/errors.h"
#include "support/fake_gateway.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace velmdoc::kestoapi {
namespace {

using nlohmann::json;
using testing::FakeGateway;
using testing::TempHome;

TEST(GatewayErrorsTest, TextsCodesAndSessionExpiry) {
  struct Case {
    const char* name;
    core::Error err;
    std::string text;
    bool expired;
  };
  const std::string long_body(600, 'b');
  const Case cases[] = {
      {"api error with message", APIError(1001, "余额不足"), "余额不足", false},
      {"api error without message", APIError(500, ""), "API 错误 (code=500)", false},
      {"invalid token in any case", APIError(401, "Invalid TOKEN"), "Invalid TOKEN", true},
      {"token expired", APIError(401, "token expired"), "token expired", true},
      {"http error with body", HTTPError(502, "<html>bad</html>"), "HTTP 502: <html>bad</html>",
       false},
      {"http error without body", HTTPError(500, ""), "HTTP 500", false},
      {"http body cut at 500 bytes", HTTPError(500, long_body),
       "HTTP 500: " + long_body.substr(0, 500), false},
      {"session expired", core::Error(kErrSessionExpired), "登录已过期，请重新登录", true},
      {"wrapped session expired",
       core::Error::WithCauses("x: 自动刷新失败", {core::Error(kErrSessionExpired)}),
       "x: 自动刷新失败", true},
      {"http 401 is not expiry by status", HTTPError(401, "token"), "HTTP 401: token", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.text(), c.text);
    EXPECT_EQ(IsSessionExpired(c.err), c.expired);
  }
  EXPECT_EQ(AsAPIError(APIError(1001, "余额不足"))->Code, 1001);
  EXPECT_EQ(HTTPStatus(core::Errorf("ctx: %w", HTTPError(504, ""))), 504);
  EXPECT_FALSE(AsAPIError(HTTPError(500, "")));
}

TEST(DecodeEnvelopeTest, EnvelopeShapes) {
  struct Case {
    const char* name;
    std::string body;
    bool with_dest;
    std::string want_error;  // empty: success; else the error text's start
    json want_dest;          // the destination afterwards (starts as "untouched")
  };
  const Case cases[] = {
      {"empty body", "", true, "", "untouched"},
      {"success with data", R"({"code":200,"msg":"ok","data":{"a":1}})", true, "", {{"a", 1}}},
      {"null data leaves destination", R"({"code":200,"data":null})", true, "", "untouched"},
      {"code without message", R"({"code":500})", true, "请求失败", "untouched"},
      {"message kept", R"({"code":1001,"msg":"余额不足"})", true, "余额不足", "untouched"},
      {"object without code", R"({"msg":"x"})", true, "x", "untouched"},
      {"array into list destination", "[1,2]", true, "", json::array({1, 2})},
      {"array without destination", "[1,2]", false, "", "untouched"},
      {"html", "<html>oops</html>", true, "解析响应失败: ", "untouched"},
      {"truncated json", R"({"code":200,"data":{"li)", true, "解析响应失败: ", "untouched"},
      {"code not a number", R"({"code":"200"})", false, "", "untouched"},
      {"data of the wrong shape", R"({"code":200,"data":"text"})", true,
       "解析响应数据失败: ", "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json dest = "untouched";
    // The destination takes objects and arrays only, as a typed record would.
    Decoder into = [&dest](const json& j) -> core::Status {
      if (!j.is_object() && !j.is_array()) return core::Fail(core::Error("wrong shape"));
      dest = j;
      return core::Ok();
    };
    auto st = DecodeEnvelope(c.body, c.with_dest ? into : Decoder());
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().text().starts_with(c.want_error)) << st.error().text();
    }
    EXPECT_EQ(dest, c.want_dest);
  }
}

class GatewayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_.Start();
    session_ = gateway_.Session();
    config::Config cfg = config::DefaultConfig();
    cfg.KestoAPIURL = gateway_.url() + "/";
    cfg.AccessToken = session_["accessToken"];
    cfg.RefreshToken = session_["refreshToken"];
    cfg.UserID = 7;
    ASSERT_TRUE(config::Save(cfg));
    stored_ = *config::Load();
  }
  void TearDown() override {
    // No failure of a call may change the stored configuration.
    EXPECT_EQ(*config::Load(), stored_);
  }

  Client Plain() const {
    return Client::New("  " + gateway_.url() + "//  ").WithBearer(session_["accessToken"]);
  }

  TempHome home_;
  FakeGateway gateway_;
  json session_;
  config::Config stored_;
};

TEST_F(GatewayClientTest, BadAnswersGiveClearErrors) {
  struct Case {
    const char* name;
    json fault;
    std::string want;  // the error's text, or its start when `prefix`
    bool prefix;
  };
  const Case cases[] = {
      {"non-JSON 502",
       {{"status", 502}, {"body", "<html>Bad Gateway</html>"}, {"contentType", "text/html"}},
       "HTTP 502: <html>Bad Gateway</html>",
       false},
      {"empty 500", {{"status", 500}}, "HTTP 500", false},
      {"503 with envelope",
       {{"status", 503}, {"body", R"({"code":503,"msg":"维护中"})"}},
       "维护中",
       false},
      {"envelope code on 200", {{"body", R"({"code":1001,"msg":"余额不足"})"}}, "余额不足", false},
      {"envelope code without message", {{"body", R"({"code":42})"}}, "请求失败", false},
      {"HTML page on 200",
       {{"body", "<!doctype html><p>login</p>"}, {"contentType", "text/html"}},
       "解析响应失败: ",
       true},
      {"truncated JSON", {{"body", R"({"code":200,"data":{"balance":1)"}}, "解析响应失败: ", true},
      {"10 MB body", {{"repeatBytes", 10 * 1024 * 1024}}, "解析响应失败: ", true},
      {"redirect to another host",
       {{"status", 302}, {"location", "http://127.0.0.2:9/api/console/wallet/summary"}},
       "服务器将请求重定向到其他地址，已拒绝",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.Control({{"faults", {{"/api/console/wallet/summary", c.fault}}}});
    json data;
    auto st = Plain().Do(core::Context::Background(), "", "api/console/wallet/summary", {},
                         std::nullopt, Into(&data));
    ASSERT_FALSE(st);
    if (c.prefix) {
      EXPECT_TRUE(st.error().text().starts_with(c.want)) << st.error().text();
    } else {
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

TEST_F(GatewayClientTest, SameHostRedirectKeepsTheCredential) {
  gateway_.Control(
      {{"faults",
        {{"/old/wallet", {{"status", 307}, {"location", "/api/console/wallet/summary"}}}}}});
  json wallet;
  auto st = Plain().Do(core::Context::Background(), "GET", "/old/wallet", {}, std::nullopt,
                       Into(&wallet));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(wallet["currency"], "CNY");
}

TEST_F(GatewayClientTest, NetworkFailuresInTheUsersWords) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto refused = Client::New(closed).Do(core::Context::Background(), "GET", "/v1/models", {},
                                        std::nullopt, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "服务器不可达，请检查网络连接");

  // A body that stalls until the caller's deadline, which the test lets pass once the body has
  // begun to arrive.
  gateway_.Control({{"faults", {{"/api/console/me", {{"stall", true}, {"body", "{\"co"}}}}}});
  auto ctx = core::Context::WithCancel(core::Context::Background());
  core::Status slow;
  std::thread caller(
      [&] { slow = Plain().Do(ctx, "GET", "/api/console/me", {}, std::nullopt, nullptr); });
  const json stalled = gateway_.Admin("await-stalls");
  ctx.Cancel(core::Error(core::kErrDeadlineExceeded));
  caller.join();
  gateway_.Admin("release");
  EXPECT_EQ(stalled["stalls"], 1);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "请求超时，请稍后重试");
  // A real deadline, which the transport may see pass by the clock before the context's timer
  // has ended the context: the same words, wherever the request was when it passed.
  auto timed = Plain().Do(
      core::Context::WithTimeout(core::Context::Background(), std::chrono::milliseconds(100)),
      "GET", "/api/console/me", {}, std::nullopt, nullptr);
  gateway_.Admin("release");
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().text(), "请求超时，请稍后重试");

  auto no_base =
      Client::New("  / ").Do(core::Context::Background(), "", "/x", {}, std::nullopt, nullptr);
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().text(), "API 地址未配置");
}

TEST_F(GatewayClientTest, RequestShape) {
  json body = {{"name", "Velmdoc"}};
  ASSERT_TRUE(Plain().Do(core::Context::Background(), "POST", "api/console/api-keys",
                         {{"z", {"1"}}, {"a", {"x y", "2"}}}, body, nullptr));
  json call = gateway_.State()["calls"].back();
  EXPECT_EQ(call["method"], "POST");
  EXPECT_EQ(call["path"], "/api/console/api-keys");
  EXPECT_EQ(call["authorization"], "Bearer " + session_["accessToken"].get<std::string>());
  EXPECT_EQ(json::parse(call["body"].get<std::string>()), body);
  EXPECT_EQ(call["query"]["z"], "1");
}

TEST_F(GatewayClientTest, ExpiredSessionIsRefreshedOnceAndRetried) {
  gateway_.Admin("expire-session");
  auto console = NewConsoleFromConfig();
  ASSERT_TRUE(console);
  json me;
  auto st = console->Do(core::Context::Background(), "GET", "/api/console/me", {}, std::nullopt,
                        Into(&me));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(me["id"], 7);
  EXPECT_EQ(gateway_.Calls("GET", "/api/console/me"), 2);
  EXPECT_EQ(gateway_.Calls("POST", "/api/iam/oauth/refresh"), 1);
  // The refreshed token lives in the client only; TearDown checks nothing was saved.
}

TEST_F(GatewayClientTest, FailedRefreshReachesTheCallerAsSessionExpired) {
  gateway_.Admin("expire-session");
  gateway_.Control({{"refuseRefresh", true}});
  auto console = NewConsoleFromConfig();
  ASSERT_TRUE(console);
  auto st =
      console->Do(core::Context::Background(), "GET", "/api/console/me", {}, std::nullopt, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrSessionExpired));
  EXPECT_EQ(st.error().text(), "登录已过期，请重新登录");
  EXPECT_EQ(gateway_.Calls("GET", "/api/console/me"), 1);
  EXPECT_EQ(gateway_.Calls("POST", "/api/iam/oauth/refresh"), 1);
}

TEST_F(GatewayClientTest, ASecondExpiryIsReturnedWithoutAnotherRefresh) {
  gateway_.Admin("expire-session");
  std::atomic<int> refreshes = 0;
  auto client = Plain().WithRefresher([&](const core::Context&) -> core::Result<std::string> {
    ++refreshes;
    return std::string("also-expired");
  });
  auto st =
      client.Do(core::Context::Background(), "GET", "/api/console/me", {}, std::nullopt, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid token");
  EXPECT_EQ(refreshes.load(), 1);

  // A plain client has no refresher: the envelope comes back as it is.
  auto plain =
      Plain().Do(core::Context::Background(), "GET", "/api/console/me", {}, std::nullopt, nullptr);
  ASSERT_FALSE(plain);
  EXPECT_EQ(AsAPIError(plain.error())->Code, 401);
}

TEST(ConsoleClientTest, NobodySignedInFailsWithoutSending) {
  TempHome home;
  auto console = NewConsoleFromConfig();
  ASSERT_FALSE(console);
  EXPECT_EQ(console.error().text(), "登录已过期，请重新登录");
}

}  // namespace
}  // namespace velmdoc::kestoapi
