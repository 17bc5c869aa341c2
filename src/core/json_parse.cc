/*
 * Guards nlohmann parsing of outside JSON with a cheap bracket count. Both too-deep and invalid
 * text come back as a discarded value, so callers test one condition.
 */
#include "core/json_parse.h"

namespace velmdoc::core {

bool JSONDepthWithin(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

nlohmann::json ParseExternalJSON(std::string_view text) {
  if (!JSONDepthWithin(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  // With exceptions off, invalid text yields a discarded value instead of throwing.
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

nlohmann::ordered_json ParseExternalOrderedJSON(std::string_view text) {
  if (!JSONDepthWithin(text)) {
    return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  }
  return nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace velmdoc::core
