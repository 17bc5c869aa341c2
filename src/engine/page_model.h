// What parsing yields per page: glyphs with their place in the content stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/geometry.h"

namespace velmdoc::engine {

// Which showing operator and which code in it drew a glyph, so the writer can remove exactly it.
struct GlyphSource {
  int form = -1;    // the innermost form use that drew it; -1: the page's own content
  int op = -1;      // index of the operator in that content's operator list
  int element = 0;  // index in the TJ array (0 for Tj, ' and ")
  int byte_start = 0;
  int byte_len = 0;   // the code's bytes within that string
  double adjust = 0;  // the TJ number that moves the text position as far as the glyph did
  Matrix text;        // the text matrix it was shown with
};

// One drawing of a form XObject that drew glyphs: by the page's own content (parent -1) or by
// another form use.
struct FormUse {
  int parent = -1;
  int op = -1;  // the "Do" operator in the parent's content
};

struct Glyph {
  std::string text;         // UTF-8 from the extractor; empty when no character matched
  Rect box;                 // display space: top-left origin, y down, points
  double baseline = 0;      // display-space y of the baseline
  double size = 0;          // effective font size in points
  std::string font;         // the font's BaseFont
  std::uint32_t color = 0;  // fill colour 0xRRGGBB
  bool upright = true;      // baseline runs left to right in display space
  GlyphSource src;
};

struct PageModel {
  int index = 0;     // 0-based
  double width = 0;  // display size (CropBox after /Rotate)
  double height = 0;
  Matrix user_to_display;  // the page's user space into display space
  std::vector<Glyph> glyphs;
  std::vector<FormUse> form_uses;  // parents come before the uses they contain
  std::vector<Rect> drawings;      // display space: painted paths and images
  int unmatched_chars = 0;         // extracted characters no glyph of ours explained
  bool extractor_text = false;     // a font could not say what a code means: poppler gave the text
};

}  // namespace velmdoc::engine
