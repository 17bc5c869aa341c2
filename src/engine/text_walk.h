// Our own walk of a page's text operators: for every glyph code shown, its box in user space and
// the operator and bytes that drew it.
#pragma once

#include <cstdint>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <string>
#include <vector>

#include "engine/content_stream.h"
#include "engine/font_metrics.h"
#include "engine/geometry.h"
#include "engine/page_model.h"

namespace velmdoc::engine {

struct WalkedGlyph {
  GlyphSource src;
  Rect user_box;
  Point origin;        // user space
  Point baseline_dir;  // unit vector of the baseline in user space
  double size = 0;     // font size after the text and graphics matrices
  std::string font;
  std::uint32_t color = 0;
  bool invisible = false;  // text render mode 3 (an OCR layer, clipping only)
  bool widths_known = true;
  std::string text;         // from the font's ToUnicode map or glyph names
  bool text_known = false;  // the font says what this code means (see FontMetrics::TextKnown)
};

struct WalkedPage {
  std::vector<WalkedGlyph> glyphs;
  std::vector<FormUse> form_uses;  // as in PageModel
  std::vector<Rect> drawings;      // user space: painted paths and images
};

// Walks `content` with the page's resources, and the forms it draws (and the forms they draw)
// with their own. Throws qpdf's exceptions.
WalkedPage WalkText(QPDFPageObjectHelper& page, const PageContent& content, FontCache& fonts);

}  // namespace velmdoc::engine
