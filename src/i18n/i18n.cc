/*
 * Serves the native side's texts and updater pages from files compiled into the executable, with
 * the locale read from LANG. T passes LoadEmbedded to LookupText, and LoadEmbedded keeps decoded
 * catalogues in a cache that lasts for the whole process and sits behind one mutex.
 */
#include "i18n/i18n.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "i18n/catalog.h"
#include "i18n/embedded.h"

namespace velmdoc::i18n {
namespace {

std::mutex cache_mu;
std::map<std::string, Catalog, std::less<>> cache;  // guarded by cache_mu

// Compiled catalogues, decoded once per locale; a missing or broken file is not cached.
Catalog LoadEmbedded(const std::string& locale) {
  // The lock is held across the find, the decode and the insert, so two threads asking for the
  // same locale for the first time decode it once.
  std::lock_guard lock(cache_mu);
  if (auto it = cache.find(locale); it != cache.end()) return it->second;
  auto text = embedded::locales::Find(locale + ".json");
  if (!text) return nullptr;
  Catalog catalog = DecodeCatalog(*text);
  if (catalog) cache.emplace(locale, catalog);
  return catalog;
}

}  // namespace

std::string DetectSystemLocale() {
  const char* lang = std::getenv("LANG");
  if (lang == nullptr || *lang == '\0') return "en";
  std::string locale(lang);
  // Only the part after the first dot is cut, so "zh_CN.UTF-8" becomes "zh_CN" and then "zh-CN". A
  // value with no dot, or one that starts with a dot, is kept whole.
  if (std::size_t dot = locale.find('.'); dot != std::string::npos && dot > 0) {
    locale.resize(dot);
  }
  for (char& c : locale) {
    if (c == '_') c = '-';
  }
  return locale;
}

std::string T(std::string_view locale, std::string_view key) {
  return LookupText(locale, key, LoadEmbedded);
}

std::string_view UpdaterHTML(std::string_view locale) {
  for (const std::string& candidate : Candidates(locale)) {
    if (auto page = embedded::locales::Find(candidate + ".html")) return *page;
  }
  return {};
}

}  // namespace velmdoc::i18n
