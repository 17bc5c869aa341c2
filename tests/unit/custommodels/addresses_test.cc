#include "custommodels/addresses.h"

#include <gtest/gtest.h>

#include <string>

#include "config/model_endpoint.h"

namespace velmdoc::custommodels {
namespace {

// The corrections are keyed on the providers' host names, so those names appear here; these are
// string transformations and nothing is contacted.
TEST(CustomModelAddressesTest, ModelListAddressFollowsProviderCorrections) {
  struct Case {
    const char* base;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.deepseek.com/anthropic", "https://api.deepseek.com/models"},
      {"https://api.deepseek.com", "https://api.deepseek.com/models"},
      {"https://api.deepseek.com/v1/", "https://api.deepseek.com/models"},
      {"https://api.deepseek.com/beta", "https://api.deepseek.com/beta/v1/models"},
      {"https://open.bigmodel.cn/api/anthropic", "https://open.bigmodel.cn/api/paas/v4/models"},
      {"https://dashscope.aliyuncs.com/apps/anthropic",
       "https://dashscope.aliyuncs.com/compatible-mode/v1/models"},
      {"https://api.moonshot.cn/anthropic", "https://api.moonshot.cn/v1/models"},
      {"https://API.MiniMax.io:443/anthropic", "https://API.MiniMax.io:443/v1/models"},
      {"https://ark.cn-beijing.volces.com/api/coding",
       "https://ark.cn-beijing.volces.com/api/v3/models"},
      {"https://ark.cn-beijing.volces.com", "https://ark.cn-beijing.volces.com/api/v3/models"},
      {"https://example.com/api/v3", "https://example.com/api/v3/models"},
      {"https://example.com/openai", "https://example.com/openai/v1/models"},
      {"https://example.com/anthropic", "https://example.com/anthropic/v1/models"},
      {"  http://127.0.0.1:8080/v1//  ", "http://127.0.0.1:8080/v1/models"},
      {"https://example.com/v12?tenant=a", "https://example.com/v12/models?tenant=a"},
      {"https://example.com/my%20svc", "https://example.com/my%20svc/v1/models"},
      {"https://example.com/v", "https://example.com/v/v1/models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto got = ModelsURL(c.base);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CustomModelAddressesTest, CompletionAddressPerUse) {
  struct Case {
    const char* base;
    const char* use;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.deepseek.com/anthropic", "agent",
       "https://api.deepseek.com/anthropic/v1/messages"},
      {"https://example.com", "translation", "https://example.com/v1/chat/completions"},
      {"https://example.com/api/paas/v4", "translation",
       "https://example.com/api/paas/v4/chat/completions"},
      {"https://ark.cn-beijing.volces.com/api/coding", "translation",
       "https://ark.cn-beijing.volces.com/api/v3/chat/completions"},
      {"https://ark.cn-beijing.volces.com/api/coding", "agent",
       "https://ark.cn-beijing.volces.com/api/compatible/v1/messages"},
      {"https://ark.cn-beijing.volces.com/api/v3", "agent",
       "https://ark.cn-beijing.volces.com/api/compatible/v1/messages"},
      {"https://ark.cn-beijing.volces.com/api/compatible", "translation",
       "https://ark.cn-beijing.volces.com/api/v3/chat/completions"},
      // The correction is for the Ark host only.
      {"https://example.com/api/coding", "agent", "https://example.com/api/coding/v1/messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.use);
    auto got = CompletionURL(c.base, c.use);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  auto unknown = CompletionURL("https://example.com", "chat");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(config::kErrUnknownModelUse));
}

TEST(CustomModelAddressesTest, BaseURLsThatAreNotServicesAreRefused) {
  for (const char* base : {"", "   ", "ftp://example.com/v1", "example.com/v1", "https://",
                           "https:///v1", "file:///etc/passwd", "https://example.com/%zz"}) {
    SCOPED_TRACE(base);
    auto models = ModelsURL(base);
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().text(), "模型地址无效");
    EXPECT_FALSE(CompletionURL(base, "agent"));
  }
}

TEST(CustomModelAddressesTest, VersionSegmentIsAddedUnlessPresent) {
  EXPECT_EQ(WithVersion(""), "/v1");
  EXPECT_EQ(WithVersion("/v2"), "/v2");
  EXPECT_EQ(WithVersion("/api/v3"), "/api/v3");
  EXPECT_EQ(WithVersion("/v2beta"), "/v2beta/v1");
  EXPECT_EQ(WithVersion("/dev"), "/dev/v1");
}

}  // namespace
}  // namespace velmdoc::custommodels
