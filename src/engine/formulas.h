// Inline mathematics inside a paragraph becomes placeholders ({v1}, {v2}, ...) that the model
// must return intact; the original glyph runs are drawn back where the placeholders land.
#pragma once

#include <string>
#include <vector>

#include "engine/layout.h"

namespace velmdoc::engine {

struct InlineFormula {
  std::string placeholder;  // "{v1}"
  std::vector<int> glyphs;
  Rect box;
  double baseline = 0;
};

struct Segment {
  std::string text;  // the block's text with inline formulas replaced
  std::vector<InlineFormula> formulas;
  bool has_words = false;  // anything left to translate
};

// The segment of one block; runs of math glyphs (math fonts, symbols, scripts, and the
// operators and digits between them) become placeholders.
Segment BuildSegment(const PageModel& page, const Block& block);

}  // namespace velmdoc::engine
