// Catalogue lookup with the loader passed in, so the fall-back order can be tested on its own.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velmdoc::i18n {

using Catalog = std::shared_ptr<const nlohmann::json>;
// The catalogue for a locale name, or nullptr when there is none.
using CatalogLoader = std::function<Catalog(const std::string& locale)>;

// The locale, its language ("zh" for "zh-CN"), then "en"; empty names are left out.
std::vector<std::string> Candidates(std::string_view locale);

// Decodes a catalogue; nullptr unless the text is a JSON object.
Catalog DecodeCatalog(std::string_view text);

// The first text leaf under `key` in the candidates' catalogues, else the key.
std::string LookupText(std::string_view locale, std::string_view key, const CatalogLoader& load);

}  // namespace velmdoc::i18n
