// What the text walk needs of a font: code length, advance widths and a vertical extent, all in
// text space per unit of font size.
#pragma once

#include <map>
#include <memory>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmdoc::engine {

struct FontMetrics {
  std::string base_font;
  bool two_byte = false;    // composite font: every code takes two bytes
  bool has_widths = false;  // the font states its widths (else advances are guesses)
  std::unordered_map<int, double> widths;
  double default_width = 0.5;
  double ascent = 0.8;
  double descent = -0.2;

  // Text per code: from the font's ToUnicode map when it has one (codes the map leaves out have
  // no text on purpose), else from the glyph names of a simple font's encoding.
  bool has_unicode = false;
  std::unordered_map<int, std::string> unicode;

  // Whether the font says what `code` means (else only an extractor's guess can).
  bool TextKnown(int code) const { return has_unicode || unicode.contains(code); }

  double Width(int code) const {
    auto it = widths.find(code);
    return it == widths.end() ? default_width : it->second;
  }
};

// Reads /Widths, /FirstChar, /MissingWidth (simple fonts), /W and /DW (composite fonts),
// /FontMatrix (Type3), the descriptor's /Ascent and /Descent, and the /ToUnicode map; without a
// map, a simple font's /Encoding, and without /Widths, a standard font's own metrics.
// Throws qpdf's exceptions.
FontMetrics LoadFontMetrics(QPDFObjectHandle font);

// Fonts read once per document: pages and forms that share a font object share its metrics.
class FontCache {
 public:
  const FontMetrics& Get(QPDFObjectHandle font);

 private:
  std::map<QPDFObjGen, FontMetrics> shared_;
  std::vector<std::unique_ptr<FontMetrics>> direct_;  // fonts that are no object of their own
};

}  // namespace velmdoc::engine
