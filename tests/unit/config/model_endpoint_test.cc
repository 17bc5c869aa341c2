/*
 * Tests for turning the custom agent and translation settings into a model endpoint. CustomModels
 * and NormalizeModelSettings clean up the model list and the default model. CustomModelEndpoint
 * checks, in order, the base URL, the API key and the model, and fails with a specific user-facing
 * error kind. CustomModelService applies only the URL and key checks. The URL helpers decide which
 * hosts count as loopback, where plain HTTP is allowed.
 */
#include "config/model_endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/url.h"

namespace velmdoc::config {
namespace {

using Models = std::vector<std::string>;

// Names are trimmed, empty names are dropped and repeats are removed after trimming, keeping the
// first occurrence, so five entries become two.
TEST(CustomModelsTest, TrimsDropsEmptiesAndRepeatsKeepingOrder) {
  Config cfg;
  cfg.TranslationModels = {"gpt-a", "  gpt-a ", "", "gpt-b", "\tgpt-a\n"};
  EXPECT_EQ(CustomModels(cfg, "translation"), (Models{"gpt-a", "gpt-b"}));

  // With an empty list, a non-blank default model is used as the whole list.
  cfg.AgentModel = " claude-x ";
  EXPECT_EQ(CustomModels(cfg, "agent"), (Models{"claude-x"}));
  cfg.AgentModel = "  ";
  EXPECT_EQ(CustomModels(cfg, "agent"), Models{});
  // An unknown use gives an empty list rather than an error.
  EXPECT_EQ(CustomModels(cfg, "vision"), Models{});

  // Unicode white space counts too (U+3000 ideographic space, U+00A0).
  cfg.AgentModels = {"\xe3\x80\x80m1\xc2\xa0"};
  // The ideographic space and the no-break space are trimmed just like ASCII white space.
  EXPECT_EQ(CustomModels(cfg, "agent"), (Models{"m1"}));
}

// After cleanup an empty default takes the first list entry, and a lone default with an empty list
// becomes a one-entry list.
TEST(NormalizeModelSettingsTest, ListBecomesDistinctAndDefaultFallsToFirst) {
  Config cfg;
  cfg.TranslationModels = {"m1", " m1 ", "", "m2"};
  cfg.AgentModel = "  solo  ";
  Config n = NormalizeModelSettings(cfg);
  EXPECT_EQ(n.TranslationModels, (Models{"m1", "m2"}));
  EXPECT_EQ(n.TranslationModel, "m1");
  EXPECT_EQ(n.AgentModels, (Models{"solo"}));
  EXPECT_EQ(n.AgentModel, "solo");

  cfg = Config{};
  cfg.AgentModels = {"a", "b"};
  cfg.AgentModel = "b";
  n = NormalizeModelSettings(cfg);
  EXPECT_EQ(n.AgentModel, "b");
  // A default outside the list is kept; validation reports it.
  cfg.AgentModel = "c";
  // A default outside the list is left alone here; CustomModelEndpoint reports it as
  // kErrModelNotInList.
  EXPECT_EQ(NormalizeModelSettings(cfg).AgentModel, "c");
}

// Builds a record with agent custom mode switched on, so every resolver call for "agent" is
// enabled.
Config AgentConfig(std::string base_url, std::string key, std::string model, Models models) {
  Config cfg;
  cfg.AgentCustom = true;
  cfg.AgentBaseURL = std::move(base_url);
  cfg.AgentAPIKey = std::move(key);
  cfg.AgentModel = std::move(model);
  cfg.AgentModels = std::move(models);
  return cfg;
}

// The error cases show the check order: URL, then key, then model. When an earlier check fails,
// the endpoint keeps the URL and key as resolved so far and leaves the model empty.
TEST(CustomModelEndpointTest, ValidatesInOrderWithTheUserMessages) {
  struct Case {
    const char* name;
    Config cfg;
    // Points at the expected error kind, so the test can compare both the kind and its exact text.
    const core::ErrorKind* want_error;  // nullptr: success
    ModelEndpoint want;
  };
  const std::string k = "sk-1";
  const Models m = {"m1", "m2"};
  // Trimming removes surrounding white space from the URL and key and strips trailing slashes, so
  // "v1// " becomes "v1"; an empty default picks the first model, m1.
  const Case kCases[] = {
      {"https ok, trimmed",
       AgentConfig("  https://api.example.test/v1// ", " sk-1\t", "", m),
       nullptr,
       {"https://api.example.test/v1", "sk-1", "m1"}},
      {"default model chosen",
       AgentConfig("https://h", k, " m2 ", m),
       nullptr,
       {"https://h", k, "m2"}},
      {"http on localhost",
       AgentConfig("http://localhost:11434", k, "", m),
       nullptr,
       {"http://localhost:11434", k, "m1"}},
      {"http on 127.0.0.2",
       AgentConfig("http://127.0.0.2:8000/v1", k, "", m),
       nullptr,
       {"http://127.0.0.2:8000/v1", k, "m1"}},
      {"http on ::1",
       AgentConfig("http://[::1]:8000", k, "", m),
       nullptr,
       {"http://[::1]:8000", k, "m1"}},
      {"upper-case scheme", AgentConfig("HTTPS://h", k, "", m), nullptr, {"HTTPS://h", k, "m1"}},
      {"http on LAN",
       AgentConfig("http://192.168.1.5:8000", k, "", m),
       &kErrModelURLNotHTTPS,
       {"http://192.168.1.5:8000", k, ""}},
      {"http on public name",
       AgentConfig("http://api.example.test", k, "", m),
       &kErrModelURLNotHTTPS,
       {"http://api.example.test", k, ""}},
      {"http on localhost look-alike",
       AgentConfig("http://localhost.example.test", k, "", m),
       &kErrModelURLNotHTTPS,
       {"http://localhost.example.test", k, ""}},
      {"ftp", AgentConfig("ftp://h", k, "", m), &kErrModelURLNotHTTPS, {"ftp://h", k, ""}},
      {"no scheme",
       AgentConfig("api.example.test/v1", k, "", m),
       &kErrInvalidModelURL,
       {"api.example.test/v1", k, ""}},
      {"empty", AgentConfig("", k, "", m), &kErrInvalidModelURL, {"", k, ""}},
      {"query",
       AgentConfig("https://h/v1?key=1", k, "", m),
       &kErrInvalidModelURL,
       {"https://h/v1?key=1", k, ""}},
      {"fragment",
       AgentConfig("https://h/v1#x", k, "", m),
       &kErrInvalidModelURL,
       {"https://h/v1#x", k, ""}},
      {"user info",
       AgentConfig("https://user:pw@h/v1", k, "", m),
       &kErrInvalidModelURL,
       {"https://user:pw@h/v1", k, ""}},
      {"bad port",
       AgentConfig("https://h:99999", k, "", m),
       &kErrInvalidModelURL,
       {"https://h:99999", k, ""}},
      {"space in host",
       AgentConfig("https://a b.test", k, "", m),
       &kErrInvalidModelURL,
       {"https://a b.test", k, ""}},
      {"empty key",
       AgentConfig("https://h", "  ", "", m),
       &kErrMissingModelAPIKey,
       {"https://h", "", ""}},
      {"key with line break",
       AgentConfig("https://h", "sk-1\nsk-2", "", m),
       &kErrInvalidModelAPIKey,
       {"https://h", "sk-1\nsk-2", ""}},
      {"key with carriage return",
       AgentConfig("https://h", "sk-1\rX", "", m),
       &kErrInvalidModelAPIKey,
       {"https://h", "sk-1\rX", ""}},
      {"no model", AgentConfig("https://h", k, " ", {}), &kErrNoModel, {"https://h", k, ""}},
      {"model outside list",
       AgentConfig("https://h", k, "m9", m),
       &kErrModelNotInList,
       {"https://h", k, "m9"}},
  };
  // Each case also checks enabled and the endpoint, so a failed check still reports which values
  // it resolved.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ModelService got = CustomModelEndpoint(c.cfg, "agent");
    // Enabled depends only on the custom flag, so it stays true even when validation fails.
    EXPECT_TRUE(got.enabled);
    if (c.want_error == nullptr) {
      EXPECT_FALSE(got.error) << got.error->text();
    } else {
      ASSERT_TRUE(got.error);
      EXPECT_TRUE(got.error->Is(*c.want_error)) << got.error->text();
      // The error text must equal the kind's text with nothing added, because it is shown to the
      // user as is.
      EXPECT_EQ(got.error->text(), c.want_error->text);
    }
    EXPECT_EQ(got.endpoint, c.want);
  }
}

// Pins the exact user-facing sentences, so a wording change has to be made deliberately.
TEST(CustomModelEndpointTest, MessagesAreTheUserFacingSentences) {
  EXPECT_STREQ(kErrUnknownModelUse.text, "未知模型用途");
  EXPECT_STREQ(kErrInvalidModelURL.text, "请输入有效的模型 API 地址，不要包含凭据、查询参数或片段");
  EXPECT_STREQ(kErrModelURLNotHTTPS.text, "模型 API 必须使用 HTTPS；本机服务可使用 HTTP");
  EXPECT_STREQ(kErrMissingModelAPIKey.text, "请填写自己的模型 API Key");
  EXPECT_STREQ(kErrInvalidModelAPIKey.text, "API Key 格式不正确");
  EXPECT_STREQ(kErrNoModel.text, "请添加模型并选择默认模型");
  EXPECT_STREQ(kErrModelNotInList.text, "所选模型不在自定义模型列表中，请重新选择");
}

// The URL here is invalid on purpose: with the flag off, both resolvers return disabled with no
// error and an empty endpoint, so the flag is checked before any validation.
TEST(CustomModelEndpointTest, FlagOffOrUnknownUse) {
  Config cfg = AgentConfig("not a url?x#y", "", "", {});
  cfg.AgentCustom = false;
  // Both resolvers share one signature, so the same checks run against each of them.
  for (auto resolve : {CustomModelEndpoint, CustomModelService}) {
    ModelService off = resolve(cfg, "agent");
    EXPECT_FALSE(off.enabled);
    EXPECT_FALSE(off.error);
    EXPECT_EQ(off.endpoint, ModelEndpoint{});

    // An unknown use is an error even when the flag is off.
    ModelService unknown = resolve(cfg, "vision");
    EXPECT_FALSE(unknown.enabled);
    ASSERT_TRUE(unknown.error);
    EXPECT_TRUE(unknown.error->Is(kErrUnknownModelUse));
  }
}

// Translation reads only its own fields: the agent's LAN HTTP URL does not affect it, but still
// fails when "agent" is resolved.
TEST(CustomModelEndpointTest, TranslationUsesItsOwnFields) {
  Config cfg = AgentConfig("http://192.168.1.5", "", "", {});
  cfg.TranslationCustom = true;
  cfg.TranslationBaseURL = "https://tr.example.test/";
  cfg.TranslationAPIKey = "sk-tr";
  cfg.TranslationModels = {"gpt-x"};
  ModelService got = CustomModelEndpoint(cfg, "translation");
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.endpoint, (ModelEndpoint{"https://tr.example.test", "sk-tr", "gpt-x"}));
  EXPECT_TRUE(CustomModelEndpoint(cfg, "agent").error);
}

// The URL and key rules still apply, but an empty model list or a model outside the list is
// accepted, and the model is only trimmed, so " m9 " becomes m9.
TEST(CustomModelServiceTest, SkipsTheModelRules) {
  ModelService got = CustomModelService(AgentConfig("https://h/", "sk", "", {}), "agent");
  EXPECT_TRUE(got.enabled);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.endpoint, (ModelEndpoint{"https://h", "sk", ""}));

  got = CustomModelService(AgentConfig("https://h", "sk", " m9 ", {"m1"}), "agent");
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.endpoint.Model, "m9");

  got = CustomModelService(AgentConfig("http://10.0.0.1", "sk", "", {}), "agent");
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->Is(kErrModelURLNotHTTPS));
}

TEST(URLTest, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case kCases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.9", true},
      {"128.0.0.1", false},
      {"127.0.0", false},
      {"127.0.0.01", false},
      {"127.0.0.256", false},
      {"::2", false},
      {"::", false},
      {"fe80::1", false},
      {"localhost.", false},
      {"192.168.1.5", false},
      {"::1%25lo", false},
      {"1::1", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(internal::IsLoopbackHost(c.host), c.loopback);
  }
}

// The scheme is lower-cased, IPv6 brackets are removed from the host, and the port is kept as
// text.
TEST(URLTest, SplitsTheParts) {
  auto url = internal::ParseURL("HTTP://[::1]:8080/v1/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "::1");
  EXPECT_EQ(url->port, "8080");
  EXPECT_EQ(url->path, "/v1/x");

  // Userinfo and query are flagged even when empty, because the bare @ or ? is enough.
  url = internal::ParseURL("https://@h");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->has_userinfo);
  url = internal::ParseURL("https://h/?");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->has_query);
  // Without "//" nothing is read as a host, so this parses but the host is empty.
  url = internal::ParseURL("localhost:8080");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "");

  // Rejected: an unclosed or malformed IPv6 bracket, text after the bracket, a non-numeric port, a
  // control character, an empty scheme, a percent escape in the host, and too many IPv6 groups.
  const char* kInvalid[] = {
      "https://[::1",  "https://[zz::1]/", "https://[::1]x", "https://h:8a",
      "https://h\x01", ":no-scheme",       "https://a%41b",  "https://[1:2:3:4:5:6:7:8:9]"};
  for (const char* text : kInvalid) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(internal::ParseURL(text));
  }
}

}  // namespace
}  // namespace velmdoc::config
