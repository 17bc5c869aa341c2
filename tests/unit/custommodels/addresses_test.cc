/*
 * Checks how a user-entered base URL becomes service addresses. ModelsURL builds the model-list
 * address and CompletionURL the request address for a use. Both apply per-provider corrections,
 * looked up by host in a ProviderHost table. WithVersion appends /v1 unless the path already ends
 * in a version segment. Most tests pass loopback hosts as the table, and one test checks the shape
 * of the built-in table instead. A base without an http or https scheme, without a host, or with a
 * bad escape is refused with a single message.
 */
#include "custommodels/addresses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>

#include "config/model_endpoint.h"

namespace velmdoc::custommodels {
namespace {

// The corrections are keyed on hosts; these stand in for the providers' documented ones.
constexpr ProviderHost kLoopbackHosts[] = {
    {"127.0.0.2", Provider::kDeepSeek},  {"127.0.0.3", Provider::kZhipu},
    {"127.0.0.4", Provider::kDashScope}, {"127.0.0.5", Provider::kMoonshot},
    {"127.0.0.7", Provider::kMiniMax},   {"127.0.0.6", Provider::kVolcengineArk},
};

TEST(CustomModelAddressesTest, ModelListAddressFollowsProviderCorrections) {
  struct Case {
    const char* base;
    const char* want;
  };
  const Case cases[] = {
      {"https://127.0.0.2/anthropic", "https://127.0.0.2/models"},
      {"https://127.0.0.2", "https://127.0.0.2/models"},
      {"https://127.0.0.2/v1/", "https://127.0.0.2/models"},
      {"https://127.0.0.2/beta", "https://127.0.0.2/beta/v1/models"},
      {"https://127.0.0.3/api/anthropic", "https://127.0.0.3/api/paas/v4/models"},
      {"https://127.0.0.4/apps/anthropic", "https://127.0.0.4/compatible-mode/v1/models"},
      {"https://127.0.0.5/anthropic", "https://127.0.0.5/v1/models"},
      {"https://127.0.0.7:443/anthropic", "https://127.0.0.7:443/v1/models"},
      {"https://127.0.0.6/api/coding", "https://127.0.0.6/api/v3/models"},
      {"https://127.0.0.6", "https://127.0.0.6/api/v3/models"},
      {"https://127.0.0.9/anthropic", "https://127.0.0.9/anthropic/v1/models"},
      {"https://127.0.0.9/api/v3", "https://127.0.0.9/api/v3/models"},
      {"https://127.0.0.9/openai", "https://127.0.0.9/openai/v1/models"},
      {"  http://127.0.0.1:8080/v1//  ", "http://127.0.0.1:8080/v1/models"},
      {"https://127.0.0.9/v12?tenant=a", "https://127.0.0.9/v12/models?tenant=a"},
      {"https://127.0.0.9/my%20svc", "https://127.0.0.9/my%20svc/v1/models"},
      {"https://127.0.0.9/v", "https://127.0.0.9/v/v1/models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // The third argument is the host table in which the corrections are looked up.
    auto got = ModelsURL(c.base, kLoopbackHosts);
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
  // Agent requests go to v1/messages and translation requests to chat/completions after the
  // versioned base. On the Ark host, /api/coding and /api/v3 are rewritten: translation goes to
  // /api/v3 and agent to /api/compatible, whichever of the two the user entered.
  const Case cases[] = {
      {"https://127.0.0.2/anthropic", "agent", "https://127.0.0.2/anthropic/v1/messages"},
      {"https://127.0.0.9", "translation", "https://127.0.0.9/v1/chat/completions"},
      {"https://127.0.0.9/api/paas/v4", "translation",
       "https://127.0.0.9/api/paas/v4/chat/completions"},
      {"https://127.0.0.6/api/coding", "translation", "https://127.0.0.6/api/v3/chat/completions"},
      {"https://127.0.0.6/api/coding", "agent", "https://127.0.0.6/api/compatible/v1/messages"},
      {"https://127.0.0.6/api/v3", "agent", "https://127.0.0.6/api/compatible/v1/messages"},
      {"https://127.0.0.6/api/compatible", "translation",
       "https://127.0.0.6/api/v3/chat/completions"},
      // The correction is for the Ark host only.
      {"https://127.0.0.9/api/coding", "agent", "https://127.0.0.9/api/coding/v1/messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.use);
    auto got = CompletionURL(c.base, c.use, kLoopbackHosts);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // A use name other than agent or translation, here chat, is an error of kind
  // config::kErrUnknownModelUse.
  auto unknown = CompletionURL("https://127.0.0.9", "chat", kLoopbackHosts);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(config::kErrUnknownModelUse));
}

// The product's table, checked without naming its hosts: each is a lower-case host name without
// scheme, port or path, listed once, and every provider with corrections has one.
TEST(CustomModelAddressesTest, KnownProviderHostsAreWellFormed) {
  const ProviderHosts known = KnownProviderHosts();
  std::set<std::string_view> seen;
  std::set<Provider> providers;
  for (const auto& entry : known) {
    SCOPED_TRACE(static_cast<int>(entry.provider));
    EXPECT_NE(entry.provider, Provider::kOther);
    // insert returns false in second when the host is already in the set, which marks a duplicate
    // entry.
    EXPECT_TRUE(seen.insert(entry.host).second) << "listed twice";
    providers.insert(entry.provider);
    const std::string_view h = entry.host;
    ASSERT_FALSE(h.empty());
    // Only lower-case letters, digits, dots and hyphens pass, so upper case, a colon before a
    // port, or a path slash would fail.
    EXPECT_TRUE(std::all_of(h.begin(), h.end(), [](char c) {
      return std::islower(c) || std::isdigit(c) || c == '.' || c == '-';
    }));
    EXPECT_EQ(h.find(".."), std::string_view::npos);
    EXPECT_NE(h.front(), '.');
    EXPECT_NE(h.back(), '.');
    EXPECT_NE(h.find('.'), std::string_view::npos) << "a public host has a domain";
    // The address functions see it as its own host: scheme, port and path do not change that.
    auto parsed = ParseBase("https://" + std::string(h) + ":443/x");
    ASSERT_TRUE(parsed);
    // ProviderOfHost must map the parsed host back to the entry's own provider, which shows the
    // lookup depends on the host alone.
    EXPECT_EQ(ProviderOfHost(parsed->host), entry.provider);
  }
  // Each of these providers has corrections, so each must appear at least once. kOther was already
  // ruled out as an entry above.
  for (Provider p : {Provider::kDeepSeek, Provider::kMoonshot, Provider::kMiniMax, Provider::kZhipu,
                     Provider::kDashScope, Provider::kVolcengineArk}) {
    EXPECT_TRUE(providers.count(p)) << "no host for provider " << static_cast<int>(p);
  }
}

TEST(CustomModelAddressesTest, BaseURLsThatAreNotServicesAreRefused) {
  // The cases cover no text, spaces only, a non-HTTP scheme, no scheme, an empty host, a file URL
  // and an invalid percent escape. All of them give the same user-facing text, and CompletionURL
  // refuses the same bases.
  for (const char* base : {"", "   ", "ftp://127.0.0.9/v1", "127.0.0.9/v1", "https://",
                           "https:///v1", "file:///etc/passwd", "https://127.0.0.9/%zz"}) {
    SCOPED_TRACE(base);
    auto models = ModelsURL(base);
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().text(), "模型地址无效");
    EXPECT_FALSE(CompletionURL(base, "agent"));
  }
}

TEST(CustomModelAddressesTest, VersionSegmentIsAddedUnlessPresent) {
  // A segment counts as a version only when it is v followed by digits. /v2beta and /dev do not
  // qualify and get /v1 appended, while /api/v3 ends in one and is kept.
  EXPECT_EQ(WithVersion(""), "/v1");
  EXPECT_EQ(WithVersion("/v2"), "/v2");
  EXPECT_EQ(WithVersion("/api/v3"), "/api/v3");
  EXPECT_EQ(WithVersion("/v2beta"), "/v2beta/v1");
  EXPECT_EQ(WithVersion("/dev"), "/dev/v1");
}

}  // namespace
}  // namespace velmdoc::custommodels
