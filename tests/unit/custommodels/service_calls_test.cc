/*
 * Drives Discover (model listing) and TestModelConnection (a short test request) against two local
 * fake services, one OpenAI-style and one Anthropic-style. The fakes are steered through Control
 * and inspected through Calls. Each test builds an in-memory config record for the agent or
 * translation use and gives every call its own deadline context. The cases cover de-duplicated and
 * paged model lists, the exact test request, the user-facing message for each failure, transport
 * failures and deadlines, and the checks made before any request is sent. TearDown asserts that
 * none of this writes the configuration file under the temporary home.
 */
#include "custommodels/service_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "config/config.h"
#include "support/fake_model_service.h"
#include "support/temp_dir.h"

namespace velmdoc::custommodels {
namespace {

using nlohmann::json;
using testing::FakeModelService;

// A fixed key, so tests can check which header carried it.
constexpr const char* kKey = "sk-test-key";

// A record being edited: the use's custom service at `base`, nothing stored.
config::Config Editing(std::string_view use, const std::string& base, const std::string& model,
                       const std::string& key = kKey) {
  // Starts from the defaults, so only the chosen use is switched to a custom service. Any use
  // other than "agent" fills the translation fields.
  config::Config cfg = config::DefaultConfig();
  if (use == "agent") {
    cfg.AgentCustom = true;
    cfg.AgentBaseURL = base;
    cfg.AgentAPIKey = key;
    cfg.AgentModel = model;
  } else {
    cfg.TranslationCustom = true;
    cfg.TranslationBaseURL = base;
    cfg.TranslationAPIKey = key;
    cfg.TranslationModel = model;
  }
  return cfg;
}

core::Context Within(std::chrono::seconds bound) {
  // Each call gets its own timeout from a background root, so a slow call cannot use up the time
  // of the next one.
  return core::Context::WithTimeout(core::Context::Background(), bound);
}

class CustomServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both fakes listen before any test builds a record from their url().
    openai_.Start();
    anthropic_.Start();
  }
  // Nothing these calls do may reach the configuration file.
  void TearDown() override {
    EXPECT_FALSE(std::filesystem::exists(home_.Join(".velmdoc/config.toml")));
  }

  // TearDown looks for .velmdoc/config.toml under this temporary home.
  testing::TempHome home_;
  FakeModelService openai_{"openai"};
  FakeModelService anthropic_{"anthropic"};
};

TEST_F(CustomServiceTest, BothStylesListModelsAndAcceptTheTestRequest) {
  // The list holds a padded copy, an empty name and a repeat. Listing trims, drops empties and
  // keeps the first of each, which leaves gpt-x and gpt-y.
  openai_.Control({{"models", {"gpt-x", " gpt-x ", "", "gpt-y", "gpt-x"}}});
  // pageSize 2 makes the fake split its five entries into pages, so Discover has to follow the
  // pages to the end.
  anthropic_.Control(
      {{"models", {"claude-a", "claude-b", "claude-a", "claude-c", "claude-d"}}, {"pageSize", 2}});

  auto translation = Discover(Within(std::chrono::seconds(20)), "translation",
                              Editing("translation", openai_.url() + "/v1", ""));
  ASSERT_TRUE(translation) << translation.error().text();
  EXPECT_EQ(*translation, (std::vector<std::string>{"gpt-x", "gpt-y"}));

  // Paged lists are followed to the end; a repeat on a later page is dropped.
  auto agent =
      Discover(Within(std::chrono::seconds(20)), "agent", Editing("agent", anthropic_.url(), ""));
  ASSERT_TRUE(agent) << agent.error().text();
  EXPECT_EQ(*agent, (std::vector<std::string>{"claude-a", "claude-b", "claude-c", "claude-d"}));
  // Five entries at two per page give three list calls. The second call asks for entries after
  // claude-b, the last id on the first page.
  json pages = anthropic_.Calls();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[1]["query"]["after_id"], "claude-b");
  // The Anthropic style sends the key as x-api-key, together with a fixed anthropic-version
  // header.
  EXPECT_EQ(pages[0]["xApiKey"], kKey);
  EXPECT_EQ(pages[0]["anthropicVersion"], "2023-06-01");

  auto ok = TestModelConnection(Within(std::chrono::seconds(30)), "translation",
                                Editing("translation", openai_.url() + "/v1", "gpt-y"));
  EXPECT_TRUE(ok) << ok.error().text();
  ok = TestModelConnection(Within(std::chrono::seconds(30)), "agent",
                           Editing("agent", anthropic_.url(), "claude-b"));
  EXPECT_TRUE(ok) << ok.error().text();

  // The test request stays small: the chosen model, 16 max tokens and one user message.
  json sent = json::parse(openai_.Calls().back()["body"].get<std::string>());
  EXPECT_EQ(sent, json({{"model", "gpt-y"},
                        {"max_tokens", 16},
                        {"messages", {{{"role", "user"}, {"content", "Reply OK."}}}}}));
  // The OpenAI base already ends in /v1, so chat/completions follows it directly. The Anthropic
  // base has no path and gets /v1/messages.
  EXPECT_EQ(openai_.Calls().back()["path"], "/v1/chat/completions");
  EXPECT_EQ(anthropic_.Calls().back()["path"], "/v1/messages");
  // The OpenAI style does not put the key in x-api-key.
  EXPECT_EQ(openai_.Calls().back()["xApiKey"], "");
}

TEST_F(CustomServiceTest, FailuresGiveTheirMessages) {
  struct Case {
    const char* name;
    json control;
    std::string key;
    std::string list_error;
    std::string test_error;
  };
  // An empty list_error or test_error means that step must succeed. For example, a 401 fails
  // listing with a message naming the status, while the test request reports the service's own
  // error text. A 400 saying the model lacks chat support gets a tailored message naming model-a.
  // A JSON body with msg instead of error.message still supplies the text.
  const Case cases[] = {
      {"wrong key", json::object(), "sk-wrong",
       "模型列表接口返回 HTTP 401；可手动添加服务商提供的模型 ID",
       "模型服务返回 401: invalid api key"},
      {"no models path",
       {{"modelsStatus", 404}},
       kKey,
       "模型列表接口返回 HTTP 404；可手动添加服务商提供的模型 ID",
       ""},
      {"html page",
       {{"html", true}},
       kKey,
       "服务未返回有效的模型列表，请手动添加模型",
       "服务未返回有效的模型响应"},
      {"empty list",
       {{"models", json::array({" "})}},
       kKey,
       "服务未提供可用模型，请手动添加模型 ID",
       ""},
      {"status without message",
       {{"completionStatus", 503}, {"completionBody", "busy"}},
       kKey,
       "",
       "模型服务返回 HTTP 503；请检查 Key、余额、模型 ID 与接口协议"},
      {"translation-only model",
       {{"completionStatus", 400},
        {"completionBody", R"({"error":{"message":"The model Does Not Support This API"}})"}},
       kKey,
       "",
       "豆包翻译专用模型 (model-a) 为纯机器翻译协议，不支持标准 Chat Completions 协议；PDF "
       "学术翻译与公式排版需要通用大模型，请改用豆包通用模型（如 doubao-1.5-pro-32k）或火山方舟推理"
       "接入点 (ep-xxx)"},
      {"message key",
       {{"completionStatus", 402}, {"completionBody", R"({"msg":"余额不足"})"}},
       kKey,
       "",
       "模型服务返回 402: 余额不足"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back a working service before this case's settings are applied, so no case inherits the
    // previous case's controls.
    openai_.Control(json{
        {"models", {"model-a"}}, {"modelsStatus", 0}, {"html", false}, {"completionStatus", 0}});
    openai_.Control(c.control);
    // One record feeds both calls, so each case checks listing and testing against the same setup.
    config::Config record = Editing("translation", openai_.url(), "model-a", c.key);
    auto listed = Discover(Within(std::chrono::seconds(20)), "translation", record);
    if (c.list_error.empty()) {
      EXPECT_TRUE(listed);
    } else {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().text(), c.list_error);
    }
    auto tested = TestModelConnection(Within(std::chrono::seconds(30)), "translation", record);
    if (c.test_error.empty()) {
      EXPECT_TRUE(tested);
    } else {
      ASSERT_FALSE(tested);
      EXPECT_EQ(tested.error().text(), c.test_error);
    }
  }
}

TEST_F(CustomServiceTest, AnswerOfTheOtherProtocolFailsTheAgentTest) {
  // An OpenAI-style service answers the agent's request path with choices, not content.
  openai_.Control({{"completionStatus", 200},
                   {"completionBody", R"({"choices":[{"message":{"content":"OK"}}]})"}});
  // The agent use expects an Anthropic-style answer. The same OpenAI-style reply fails there with
  // a protocol-mismatch message but passes for translation.
  auto agent = TestModelConnection(Within(std::chrono::seconds(30)), "agent",
                                   Editing("agent", openai_.url(), "model-a"));
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().text(), "响应与所选接口协议不匹配");
  EXPECT_TRUE(TestModelConnection(Within(std::chrono::seconds(30)), "translation",
                                  Editing("translation", openai_.url(), "model-a")));
}

TEST_F(CustomServiceTest, UnreachableServicesAreTransportFailures) {
  FakeModelService self_signed("openai", /*tls=*/true);
  self_signed.Start();
  // The certificate is nobody's: the key must not be sent over it.
  const std::string https_base =
      "https://127.0.0.1:" + self_signed.url().substr(self_signed.url().rfind(':') + 1);
  auto listed = Discover(Within(std::chrono::seconds(20)), "translation",
                         Editing("translation", https_base, "model-a"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "获取模型失败，请检查服务地址和网络；也可手动添加模型");
  auto tested = TestModelConnection(Within(std::chrono::seconds(30)), "translation",
                                    Editing("translation", https_base, "model-a"));
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().text(), "连接模型服务失败，请检查地址、网络或超时");

  // A service that never answers is cut off by the caller's deadline.
  openai_.Control({{"hang", true}});
  // A one-second deadline against a hanging fake: the call must give up with the transport
  // message.
  auto hung = TestModelConnection(Within(std::chrono::seconds(1)), "translation",
                                  Editing("translation", openai_.url(), "model-a"));
  // Hanging is switched off and the held request released, so the fake is not left busy after the
  // test.
  openai_.Control({{"hang", false}});
  openai_.Release();
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), "连接模型服务失败，请检查地址、网络或超时");
}

TEST_F(CustomServiceTest, ServiceMustBeChosenAndValid) {
  config::Config off = config::DefaultConfig();
  // Defaults choose no custom service, so both calls fail before any request, each with the
  // message of its own call.
  auto listed = Discover(Within(std::chrono::seconds(20)), "agent", off);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "请先选择自定义服务");
  auto tested = TestModelConnection(Within(std::chrono::seconds(30)), "translation", off);
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().text(), "请先选择自定义模型");
  // The record's own validation speaks first.
  auto plain = Discover(Within(std::chrono::seconds(20)), "agent",
                        Editing("agent", "http://example.com", ""));
  // Plain HTTP to a non-local host is refused by the record's validation before listing is tried.
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "模型 API 必须使用 HTTPS；本机服务可使用 HTTP");
  // None of the refusals above reached the fake.
  EXPECT_TRUE(openai_.Calls().empty());
}

}  // namespace
}  // namespace velmdoc::custommodels
