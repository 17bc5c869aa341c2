/*
 * Unit tests for the agent environment helpers, all using a layout rooted at /data/.velmdoc. They
 * check which variables PrivateEnvironment keeps and what it appends, and how
 * SelectAnthropicModels filters models and chooses a default. They also check how
 * SelectSmallFastModel picks, and what BuildOpenKestoEnvironment sets or refuses. Expected values
 * are compared whole, so entry order and exact error texts are part of what is checked.
 */
#include "agent/environment.h"

#include <gtest/gtest.h>

namespace velmdoc::agent {
namespace {

Layout TestLayout() { return NewLayout("/data/.velmdoc"); }

TEST(PrivateEnvironmentTest, KeepsAllowListedEntriesUnchangedAndAppendsThePrivateFolders) {
  // The input mixes names the expectation keeps (Path, lc_all, LC_, PROGRAMFILES(X86)) with names
  // it drops. The dropped ones are a proxy, LC without the underscore, an entry with no '=', and
  // HOME, which is replaced.
  std::vector<std::string> env = {"Path=/bin",
                                  "lc_all=C",
                                  "HTTP_PROXY=http://p.invalid:1",
                                  "LC_=x",
                                  "LC=y",
                                  "NOEQUALS",
                                  "HOME=/home/u",
                                  "PROGRAMFILES(X86)=z"};
  auto out = PrivateEnvironment(env, TestLayout());
  const std::string profile = "/data/.velmdoc/ai/agent/profile";
  const std::string tmp = "/data/.velmdoc/ai/agent/tmp";
  // Kept entries stay in input order with their original case and values. The private folders
  // follow in this fixed order, all under the ai/agent folder of the layout root.
  std::vector<std::string> want = {"Path=/bin",
                                   "lc_all=C",
                                   "LC_=x",
                                   "PROGRAMFILES(X86)=z",
                                   "HOME=" + profile,
                                   "USERPROFILE=" + profile,
                                   "TMPDIR=" + tmp,
                                   "TMP=" + tmp,
                                   "TEMP=" + tmp,
                                   "CLAUDE_CONFIG_DIR=" + profile,
                                   "CLAUDE_CODE_TMPDIR=" + tmp,
                                   "DISABLE_AUTOUPDATER=1",
                                   "DISABLE_UPDATES=1"};
  EXPECT_EQ(out, want);
}

TEST(SelectAnthropicModelsTest, Cases) {
  struct Case {
    const char* name;
    std::vector<OpenKestoModel> models;
    std::string preferred;
    std::vector<std::string> want;
    std::string want_default;
  };
  // Case one: padded names collapse into a single "velm-a", and a provider type matches in any
  // case. Case two: provider types, when present, decide over the single type, so "velm-x" is left
  // out. Case three: only names starting with "velm-" are offered, the bare prefix included. A
  // padded mixed-case type still matches, and an unknown preferred model falls back to the first
  // one offered.
  const Case cases[] = {
      {"duplicates and padding collapse",
       {{"velm-a", "anthropic", {}},
        {" velm-a ", "", {"anthropic"}},
        {"velm-b", "", {"ANTHROPIC"}}},
       "velm-b",
       {"velm-a", "velm-b"},
       "velm-b"},
      {"provider types win over the single type",
       {{"velm-x", "anthropic", {"openai_compatible"}}, {"velm-y", "anthropic", {}}},
       "",
       {"velm-y"},
       "velm-y"},
      {"other prefixes are not offered; an unknown preferred falls back",
       {{"gpt-4o", "anthropic", {}}, {"velm-", "anthropic", {}}, {"velm-z", " Anthropic ", {}}},
       "velm-nope",
       {"velm-", "velm-z"},
       "velm-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SelectAnthropicModels(c.models, c.preferred);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->models, c.want);
    EXPECT_EQ(got->default_model, c.want_default);
  }
  // With no model of the right type there is nothing to offer, which is an error with exactly this
  // text.
  auto none = SelectAnthropicModels({{"velm-q", "openai", {}}}, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Ardel AI 暂无可用能力档位");
}

TEST(SelectSmallFastModelTest, FirstModelWithAFastWordElseTheDefault) {
  // "velm-MINI" is second in the list yet wins over the default, so the match ignores case.
  EXPECT_EQ(SelectSmallFastModel({"velm-pro", "velm-MINI"}, "velm-pro"), "velm-MINI");
  // The result is "velm-flash", which is both the first entry and the default, so "velm-haiku"
  // later in the list is not chosen.
  EXPECT_EQ(SelectSmallFastModel({"velm-flash", "velm-haiku"}, "velm-flash"), "velm-flash");
  // A single model that is also the default is returned unchanged.
  EXPECT_EQ(SelectSmallFastModel({"velm-solo"}, "velm-solo"), "velm-solo");
}

TEST(BuildOpenKestoEnvironmentTest, PointsTheCompanionAtTheServiceWithoutProxies) {
  std::vector<std::string> env = {"PATH=/bin", "NO_PROXY=corp.invalid",
                                  "http_proxy=http://p.invalid", "ALL_PROXY=socks5://p.invalid"};
  auto got =
      BuildOpenKestoEnvironment(" https://gw.invalid/v1// ", " sk-1 ",
                                {" velm-pro ", "velm-pro", "velm-fast"}, "", env, TestLayout());
  ASSERT_TRUE(got) << got.error().text();
  EnvMap& m = *got;
  EXPECT_EQ(m["ANTHROPIC_BASE_URL"], "https://gw.invalid/v1");
  EXPECT_EQ(m["ANTHROPIC_AUTH_TOKEN"], "sk-1");
  EXPECT_EQ(m["ANTHROPIC_MODEL"], "velm-pro");
  EXPECT_EQ(m["ANTHROPIC_DEFAULT_OPUS_MODEL_NAME"], "velm-pro");
  EXPECT_EQ(m["ANTHROPIC_SMALL_FAST_MODEL"], "velm-fast");
  EXPECT_EQ(m["ANTHROPIC_DEFAULT_HAIKU_MODEL"], "velm-fast");
  // 3000000 ms is 50 minutes.
  EXPECT_EQ(m["API_TIMEOUT_MS"], "3000000");
  // Both spellings of the no-proxy list are set to loopback addresses only, and the inherited
  // proxy variables are absent from the result.
  EXPECT_EQ(m["NO_PROXY"], "127.0.0.1,localhost,::1");
  EXPECT_EQ(m["no_proxy"], "127.0.0.1,localhost,::1");
  EXPECT_EQ(m["HOME"], TestLayout().ProfileDir);
  EXPECT_EQ(m.count("http_proxy") + m.count("ALL_PROXY"), 0u);
}

TEST(BuildOpenKestoEnvironmentTest, RefusesMissingPieces) {
  struct Case {
    std::string base, key;
    std::vector<std::string> models;
    std::string def, error;
  };
  // Each case breaks one input: a base URL that is only a slash once trimmed, a blank key, a model
  // list holding only blank names, and a default missing from the models.
  const Case cases[] = {
      {" / ", "k", {"m"}, "", "agent: OPEN KESTO base URL is required"},
      {"http://127.0.0.1:9", " ", {"m"}, "", "agent: OPEN KESTO API key is required"},
      {"http://127.0.0.1:9", "k", {" ", ""}, "", "agent: OPEN KESTO returned no models"},
      {"http://127.0.0.1:9", "k", {"m"}, "other", "agent: default model is not available"},
  };
  for (const auto& c : cases) {
    auto got = BuildOpenKestoEnvironment(c.base, c.key, c.models, c.def, {}, TestLayout());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace velmdoc::agent
