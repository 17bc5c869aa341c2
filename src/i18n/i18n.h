// The native side's few texts, chosen by locale with fall-back to English.
#pragma once

#include <string>
#include <string_view>

namespace velmdoc::i18n {

// From LANG: "zh_CN.UTF-8" becomes "zh-CN"; unset or empty gives "en".
std::string DetectSystemLocale();

// The text under a dotted key ("menu.checkUpdate"), or the key itself when no catalogue has it.
std::string T(std::string_view locale, std::string_view key);

// The compiled updater page for the locale, or empty when there is none.
std::string_view UpdaterHTML(std::string_view locale);

}  // namespace velmdoc::i18n
