// Our own walk of a page's text operators: for every glyph code shown, its box in user space and
// the operator and bytes that drew it.
#pragma once

#include <cstdint>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <string>
#include <vector>

#include "engine/content_stream.h"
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
};

// Walks `content` with the page's font resources. Throws qpdf's exceptions.
std::vector<WalkedGlyph> WalkText(QPDFPageObjectHelper& page, const PageContent& content);

}  // namespace velmdoc::engine
