#include "app/shell/updater_page.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmdoc::app {
namespace {

// Each locale gets a whole page: its texts, and the host script ahead of the page's own script
// (the page looks for window.velmdocUpdater as it starts).
TEST(UpdaterPageTest, EveryLocaleGetsItsTextsAndTheHostScriptFirst) {
  struct Case {
    const char* locale;
    const char* lang;
    const char* title;
    const char* checking;
  } cases[] = {
      {"zh-CN", "zh-CN", "Velmdoc 更新", "正在检查更新…"},
      {"en", "en", "Velmdoc Update", "Checking for updates…"},
      {"fr-FR", "en", "Velmdoc Update", "Checking for updates…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    const std::string page = UpdaterPage(c.locale);
    EXPECT_NE(page.find(std::string("<html lang=\"") + c.lang + "\">"), std::string::npos);
    EXPECT_NE(page.find(std::string("<title>") + c.title + "</title>"), std::string::npos);
    EXPECT_NE(page.find(c.checking), std::string::npos);
    const auto host = page.find("window.velmdocUpdater = {");
    const auto own = page.find("var TEXT = ");
    ASSERT_NE(host, std::string::npos);
    ASSERT_NE(own, std::string::npos);
    EXPECT_LT(host, own);
    // A text the catalogue lacks would show its key on a button.
    EXPECT_EQ(page.find("\"updater."), std::string::npos);
  }
  // The built-in page carries no Chinese text of the compiled one.
  // (CJK ideographs start with a lead byte 0xE4-0xE9 in UTF-8).
  const std::string en = UpdaterPage("en");
  EXPECT_FALSE(std::ranges::any_of(en, [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b >= 0xE4 && b <= 0xE9;
  }));
}

}  // namespace
}  // namespace velmdoc::app
