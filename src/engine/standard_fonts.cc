/*
 * Looks a /BaseFont name up among the standard fonts, after stripping a subset tag and replacing a
 * known alias, and answers glyph widths from the tables in the included data file. Fonts with
 * widths by code are searched through their built-in encoding; the others by a binary search of
 * glyph names.
 */
#include "engine/standard_fonts.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace velmdoc::engine {
namespace {

struct StandardFont {
  std::string_view name;
  const std::uint16_t* widths;
  bool by_code;  // widths by code in the font's own encoding, else in the order of kLatinGlyphs
};

#include "engine/data/standard_fonts.inc"

// Names PDF writers use for the same faces.
struct Alias {
  std::string_view name;
  std::string_view standard;
};
constexpr Alias kAliases[] = {
    {"Arial", "Helvetica"},
    {"Arial,Bold", "Helvetica-Bold"},
    {"Arial,Italic", "Helvetica-Oblique"},
    {"Arial,BoldItalic", "Helvetica-BoldOblique"},
    {"ArialMT", "Helvetica"},
    {"Arial-BoldMT", "Helvetica-Bold"},
    {"Arial-ItalicMT", "Helvetica-Oblique"},
    {"Arial-BoldItalicMT", "Helvetica-BoldOblique"},
    {"Helvetica-Italic", "Helvetica-Oblique"},
    {"Helvetica-BoldItalic", "Helvetica-BoldOblique"},
    {"TimesNewRoman", "Times-Roman"},
    {"TimesNewRoman,Bold", "Times-Bold"},
    {"TimesNewRoman,Italic", "Times-Italic"},
    {"TimesNewRoman,BoldItalic", "Times-BoldItalic"},
    {"TimesNewRomanPSMT", "Times-Roman"},
    {"TimesNewRomanPS-BoldMT", "Times-Bold"},
    {"TimesNewRomanPS-ItalicMT", "Times-Italic"},
    {"TimesNewRomanPS-BoldItalicMT", "Times-BoldItalic"},
    {"CourierNew", "Courier"},
    {"CourierNew,Bold", "Courier-Bold"},
    {"CourierNew,Italic", "Courier-Oblique"},
    {"CourierNew,BoldItalic", "Courier-BoldOblique"},
    {"CourierNewPSMT", "Courier"},
    {"Courier-Italic", "Courier-Oblique"},
    {"Courier-BoldItalic", "Courier-BoldOblique"},
};

}  // namespace

std::optional<StandardFontMetrics> StandardFontMetrics::Find(std::string_view base_font) {
  // A subset tag is six capitals and a '+'.
  if (base_font.size() > 7 && base_font[6] == '+') base_font.remove_prefix(7);
  for (const Alias& alias : kAliases) {
    // A match replaces the name, and later aliases are compared with the new name.
    if (alias.name == base_font) base_font = alias.standard;
  }
  for (std::size_t i = 0; i < std::size(kStandardFonts); ++i) {
    // The index into kStandardFonts is all a StandardFontMetrics keeps.
    if (kStandardFonts[i].name == base_font) return StandardFontMetrics(static_cast<int>(i));
  }
  return std::nullopt;
}

BaseEncoding StandardFontMetrics::Builtin() const {
  std::string_view name = kStandardFonts[index_].name;
  if (name == "Symbol") return BaseEncoding::kSymbol;
  if (name == "ZapfDingbats") return BaseEncoding::kZapfDingbats;
  return BaseEncoding::kStandard;
}

std::optional<int> StandardFontMetrics::Width(std::string_view glyph_name) const {
  const StandardFont& font = kStandardFonts[index_];
  if (glyph_name.empty()) return std::nullopt;
  if (font.by_code) {
    // Returns the width of the first code whose built-in glyph name matches, trying up to 256
    // codes per call.
    for (int code = 0; code < 256; ++code) {
      if (BaseGlyph(Builtin(), code) == glyph_name) return font.widths[code];
    }
    return std::nullopt;
  }
  // kLatinGlyphs must be in string order for lower_bound; the found position also indexes the
  // font's width table.
  auto it = std::lower_bound(std::begin(kLatinGlyphs), std::end(kLatinGlyphs), glyph_name,
                             [](const char* e, std::string_view n) { return e < n; });
  if (it == std::end(kLatinGlyphs) || *it != glyph_name) return std::nullopt;
  return font.widths[it - std::begin(kLatinGlyphs)];
}

}  // namespace velmdoc::engine
