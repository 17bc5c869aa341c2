// Writes the translated PDF by changing the source in place: the original page objects stay
// (links, outline, metadata with them), only the replaced glyphs leave their text operators
// (TJ arrays are split around them), inline formulas are drawn again where their placeholders
// landed, and the typeset translation is placed over each page as a form XObject. Also writes
// the bilingual PDF from the source and the translation.
#pragma once

#include <map>
#include <memory>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>
#include <vector>

#include "core/result.h"
#include "engine/page_model.h"
#include "engine/typeset.h"

class QPDF;

namespace velmdoc::engine {

struct PageEdit {
  std::vector<GlyphSource> remove;  // glyphs of the translated blocks
  std::vector<FormulaMove> moves;   // inline formulas to draw again elsewhere
};

enum class BilingualLayout { kSideBySide, kAlternating };

class TranslatedWriter {
 public:
  explicit TranslatedWriter(QPDF& doc) : doc_(doc) {}

  // Applies `edit` to page `page.index` (parsed from the same document, unchanged so far).
  core::Status EditPage(const PageModel& page, const PageEdit& edit);
  // Places page k of `overlay_pdf` over source page k for each page that has one.
  core::Status AttachOverlay(const std::string& overlay_pdf,
                             const std::vector<std::pair<int, Matrix>>& pages);
  core::Status Write(const std::string& path);
  // After Write: turns the document into the bilingual one and writes it to `path`.
  core::Status WriteBilingual(BilingualLayout layout, const std::string& path);

 private:
  QPDF& doc_;
  std::map<int, QPDFObjectHandle> originals_;  // edited pages as they were, as forms
  std::shared_ptr<QPDF> overlay_;              // copied objects read from it until Write
};

// The matrix from an overlay page (display size, y up) to the page's user space.
Matrix OverlayToUser(const PageModel& page);

BilingualLayout BilingualLayoutFor(const std::string& layout_mode);

}  // namespace velmdoc::engine
