/*
 * Resolves a dotted key to a text by trying a chain of locale names, asking a loader supplied by
 * the caller for each catalogue, and walking the key through that catalogue's nested JSON objects.
 * Candidates builds the chain, DecodeCatalog turns text into a shared catalogue, and LookupText
 * ties them together, returning the key itself when no catalogue matches.
 */
#include "i18n/catalog.h"

#include <optional>

namespace velmdoc::i18n {
namespace {

// Walks the dotted key through nested objects; only a text leaf counts.
std::optional<std::string> FindText(const nlohmann::json& catalog, std::string_view key) {
  const nlohmann::json* node = &catalog;
  std::size_t start = 0;
  while (true) {
    // Each pass takes the segment up to the next dot, so "menu.checkUpdate" looks up "menu" and
    // then "checkUpdate". An empty key, or two dots in a row, looks up an empty member name.
    std::size_t dot = key.find('.', start);
    std::string part(key.substr(start, dot == std::string_view::npos ? key.npos : dot - start));
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(part);
    if (it == node->end()) return std::nullopt;
    node = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A number, array or object at the end counts as missing, so LookupText moves on to the next
  // catalogue.
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

}  // namespace

std::vector<std::string> Candidates(std::string_view locale) {
  // A leading dash (dash == 0) keeps the whole locale as the language rather than an empty name.
  // Duplicates are not removed, so "en" yields "en" three times.
  std::size_t dash = locale.find('-');
  std::string_view language =
      (dash != std::string_view::npos && dash > 0) ? locale.substr(0, dash) : locale;
  std::vector<std::string> out;
  for (std::string_view c : {locale, language, std::string_view("en")}) {
    if (!c.empty()) out.emplace_back(c);
  }
  return out;
}

Catalog DecodeCatalog(std::string_view text) {
  // With exceptions off, bad input yields a discarded value; that value fails is_object, so the
  // result is nullptr.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return nullptr;
  return std::make_shared<const nlohmann::json>(std::move(doc));
}

std::string LookupText(std::string_view locale, std::string_view key, const CatalogLoader& load) {
  for (const std::string& candidate : Candidates(locale)) {
    Catalog catalog = load(candidate);
    if (!catalog) continue;
    if (auto text = FindText(*catalog, key)) return *std::move(text);
  }
  return std::string(key);
}

}  // namespace velmdoc::i18n
