/*
 * Parses MAJOR.MINOR.PATCH, each group a non-empty run of decimal digits with no leading zero, and
 * compares two such versions numerically.
 */
#include "agent/version.h"

#include <charconv>

#include "core/gofmt.h"

namespace velmdoc::agent {

core::Result<std::array<long long, 3>> ParseSimpleVersion(std::string_view text) {
  auto invalid = [&] {
    return core::Fail(core::Errorf("claude runtime: invalid resource version %q", text));
  };
  std::array<long long, 3> out{};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::string_view group = text.substr(pos, end - pos);
    if (group.empty() || (group.size() > 1 && group[0] == '0')) return invalid();
    bool last = i == 2;
    // Example: "1.2.3" ends the first two groups at a dot and the last at the end of the text.
    // "1.2" fails on an empty third group, and "1.02.3" fails on a leading zero.
    if (last ? end != text.size() : (end >= text.size() || text[end] != '.')) return invalid();
    auto [ptr, ec] = std::from_chars(group.data(), group.data() + group.size(), out[i]);
    if (ec != std::errc()) {
      return core::Fail(core::Errorf("claude runtime: invalid resource version %q: %w", text,
                                     core::Error("value out of range")));
    }
    pos = end + 1;
  }
  return out;
}

bool ResourceVersionGreater(std::string_view a, std::string_view b) {
  auto va = ParseSimpleVersion(a);
  auto vb = ParseSimpleVersion(b);
  if (!va || !vb) return false;
  // std::array compares element by element, so 1.10.0 is greater than 1.9.9.
  return *va > *vb;
}

}  // namespace velmdoc::agent
