// Our own page layout: lines by baseline (scripts attached), regions split by whitespace
// relative to the font size (columns stay apart), paragraphs, and a label per block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/page_model.h"

namespace velmdoc::engine {

enum class BlockLabel {
  kBody,
  kHeading,
  kCaption,
  kTableCell,
  kFormula,  // a display formula: kept as drawn
  kHeader,   // running header or footer
  kLineNumber,
  kReference,
  kCode,  // verbatim code in a typewriter font: kept as drawn
};

std::string_view LabelName(BlockLabel label);

struct Line {
  std::vector<int> glyphs;  // indices into PageModel::glyphs, left to right
  Rect box;
  double baseline = 0;
  double size = 0;          // the line's main font size
  bool display = false;     // displayed mathematics or an equation number, not running text
  bool typewriter = false;  // in a monospaced font on a page of proportional text (code)
  bool bold = false;        // starts in a bold font
};

struct Block {
  BlockLabel label = BlockLabel::kBody;
  std::vector<Line> lines;
  Rect box;
  double size = 0;
  std::string font;
  std::uint32_t color = 0;
};

struct PageLayout {
  std::vector<Block> blocks;  // in reading order
  double body_size = 0;       // the page's most common font size
};

PageLayout AnalyzeLayout(const PageModel& page);

// How far down (display y) a translation of `layout.blocks[block]` may grow: to the top of the
// nearest block or drawing below it in its column, else to the bottom of the page's text.
double GrowLimit(const PageModel& page, const PageLayout& layout, std::size_t block);

// The text of a line with spaces where the glyphs leave gaps.
std::string LineText(const PageModel& page, const Line& line);
// The text of a block: lines joined, hyphenated line ends mended.
std::string BlockText(const PageModel& page, const Block& block);

// Whether a font draws mathematics (TeX math fonts, symbol fonts).
bool IsMathFont(std::string_view font);
// Whether a character is a mathematical symbol whatever its font.
bool IsMathSymbol(std::string_view text);
// Whether a character is an ASCII operator, bracket or digit, which mathematics shares with text.
bool IsOperatorText(std::string_view text);
// Whether a glyph is a sub- or superscript attached to `line`.
bool IsScript(const Glyph& g, const Line& line);

}  // namespace velmdoc::engine
