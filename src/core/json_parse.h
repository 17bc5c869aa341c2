// JSON that comes from outside the process (a page, a local client, an engine, a file another
// program wrote) is parsed with a nesting limit: deep input is refused before nlohmann builds
// it, so nothing later recurses once per level to the end of the stack.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace velmdoc::core {

inline constexpr std::size_t kMaxJSONDepth = 512;

// True when no array or object in `text` nests deeper than `max_depth` (brackets inside strings
// do not count). Says nothing about whether `text` is valid JSON.
bool JSONDepthWithin(std::string_view text, std::size_t max_depth = kMaxJSONDepth);

// The parsed value, or a discarded value (`is_discarded()`) when `text` is not JSON or nests
// deeper than kMaxJSONDepth.
nlohmann::json ParseExternalJSON(std::string_view text);
nlohmann::ordered_json ParseExternalOrderedJSON(std::string_view text);

}  // namespace velmdoc::core
