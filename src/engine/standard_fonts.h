// Advance widths of the 14 standard fonts, for PDFs that name one without stating its widths.
#pragma once

#include <optional>
#include <string_view>

#include "engine/font_encoding.h"

namespace velmdoc::engine {

class StandardFontMetrics {
 public:
  // The standard font a /BaseFont names (subset tag and the usual aliases such as Arial
  // allowed), or none.
  static std::optional<StandardFontMetrics> Find(std::string_view base_font);

  // Width of a glyph in 1/1000 of the font size; none when the font has no such glyph.
  std::optional<int> Width(std::string_view glyph_name) const;
  // The font's own encoding: Symbol and ZapfDingbats have theirs, the others the standard one.
  BaseEncoding Builtin() const;

 private:
  explicit StandardFontMetrics(int index) : index_(index) {}
  int index_;
};

}  // namespace velmdoc::engine
