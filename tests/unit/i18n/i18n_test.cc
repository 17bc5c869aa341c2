#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "i18n/catalog.h"
#include "i18n/embedded.h"
#include "support/temp_dir.h"

namespace velmdoc::i18n {
namespace {

TEST(DetectSystemLocaleTest, FromLang) {
  struct Case {
    std::optional<std::string> lang;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, "en"},
      {"", "en"},
      {"zh_CN.UTF-8", "zh-CN"},
      {"en_US", "en-US"},
      {"zh_Hant_TW.UTF-8@x", "zh-Hant-TW"},
      {"C", "C"},
      {".UTF-8", ".UTF-8"},  // a dot in first place is not cut
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang.value_or("<unset>"));
    testing::ScopedEnv env("LANG", c.lang);
    EXPECT_EQ(DetectSystemLocale(), c.want);
  }
}

TEST(TTest, NativeKeysFollowTheFallBackOrder) {
  struct Case {
    const char* locale;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"zh-CN", "menu.checkUpdate", "检查更新…"},
      {"zh-CN", "updater.title", "Velmdoc 更新"},
      {"zh-CN", "tray.showMain", "显示主窗口"},
      {"zh-CN", "tray.quit", "退出"},
      {"en-GB", "tray.showMain", "Show Main Window"},
      {"en", "tray.quit", "Quit"},
      {"en", "menu.checkUpdate", "Check for Updates…"},
      {"en", "updater.title", "Velmdoc Update"},
      {"zh-TW", "updater.title", "Velmdoc Update"},  // via "zh" to English
      {"zh", "menu.checkUpdate", "Check for Updates…"},
      {"", "updater.title", "Velmdoc Update"},
      {"fr-FR", "updater.title", "Velmdoc Update"},
      {"-CN", "updater.title", "Velmdoc Update"},
      {"zh-CN", "no.such.key", "no.such.key"},
      {"zh-CN", "updater", "updater"},  // an object is never the answer
      {"zh-CN", "updater.title.more", "updater.title.more"},
      {"zh-CN", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.key);
    EXPECT_EQ(T(c.locale, c.key), c.want);
  }
}

TEST(CatalogTest, EveryUpdaterKeyIsATextInBothCatalogues) {
  const char* keys[] = {"title",         "checking",     "checkingDesc",    "available",
                        "noUpdate",      "downloading",  "downloadingDesc", "verifying",
                        "verifyingDesc", "installing",   "installingDesc",  "ready",
                        "error",         "errorDefault", "errorStage",      "notesEmpty",
                        "skipVersion",   "remindLater",  "close",           "install",
                        "restart",       "retry"};
  for (const char* file : {"en.json", "zh-CN.json"}) {
    SCOPED_TRACE(file);
    auto text = embedded::locales::Find(file);
    ASSERT_TRUE(text.has_value());
    Catalog catalog = DecodeCatalog(*text);
    ASSERT_NE(catalog, nullptr);
    ASSERT_TRUE((*catalog)["menu"]["checkUpdate"].is_string());
    for (const char* key : keys) {
      SCOPED_TRACE(key);
      const auto& updater = (*catalog)["updater"];
      ASSERT_TRUE(updater.contains(key));
      ASSERT_TRUE(updater[key].is_string());
      EXPECT_FALSE(updater[key].get<std::string>().empty());
    }
  }
}

// Catalogues given as JSON texts; a locale not in the map has none.
class InjectedCatalogs {
 public:
  explicit InjectedCatalogs(std::map<std::string, std::string> texts) : texts_(std::move(texts)) {}
  CatalogLoader Loader() {
    return [this](const std::string& locale) -> Catalog {
      auto it = texts_.find(locale);
      return it == texts_.end() ? nullptr : DecodeCatalog(it->second);
    };
  }

 private:
  std::map<std::string, std::string> texts_;
};

TEST(LookupTextTest, NonTextLeavesFallThroughToTheNextCandidate) {
  InjectedCatalogs catalogs({
      {"zh-CN", R"({"a": {"b": {"deeper": "x"}}, "n": {"num": 7}, "s": {"t": "zh-CN text"}})"},
      {"zh", R"({"a": {"b": ["list"]}, "n": {"num": "zh number"}})"},
      {"en", R"({"a": {"b": "english"}, "n": {"num": "en number"}, "only": {"en": "x"}})"},
  });
  struct Case {
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"a.b", "english"},      // object in zh-CN, array in zh
      {"n.num", "zh number"},  // a number is not a text
      {"s.t", "zh-CN text"},  {"only.en", "x"}, {"a.b.deeper", "x"}, {"missing", "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(LookupText("zh-CN", c.key, catalogs.Loader()), c.want);
  }
}

TEST(LookupTextTest, BrokenOrNonObjectCataloguesAreSkipped) {
  InjectedCatalogs catalogs({
      {"de-DE", R"({"k": "unterminated)"},
      {"de", R"(["k"])"},
      {"en", R"({"k": "english"})"},
  });
  EXPECT_EQ(LookupText("de-DE", "k", catalogs.Loader()), "english");
}

TEST(CandidatesTest, LocaleLanguageThenEnglish) {
  struct Case {
    const char* locale;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"zh-CN", {"zh-CN", "zh", "en"}},
      {"zh-Hant-TW", {"zh-Hant-TW", "zh", "en"}},
      {"zh", {"zh", "zh", "en"}},
      {"-CN", {"-CN", "-CN", "en"}},
      {"", {"en"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(Candidates(c.locale), c.want);
  }
}

TEST(UpdaterHTMLTest, OnlyChineseHasACompiledPage) {
  std::string page =
      testing::ReadAll(std::string(VELMDOC_SOURCE_DIR) + "/src/i18n/locales/zh-CN.html");
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(UpdaterHTML("zh-CN"), page);
  for (const char* locale : {"en", "en-US", "", "zh", "zh-TW", "fr"}) {
    SCOPED_TRACE(locale);
    EXPECT_TRUE(UpdaterHTML(locale).empty());
  }
}

}  // namespace
}  // namespace velmdoc::i18n
