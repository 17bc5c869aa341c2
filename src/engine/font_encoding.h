// Which glyph each code of a simple font (Type1, TrueType, Type3) names: the base encoding (a
// standard table, or the font program's own), with the font's /Differences on top.
#pragma once

#include <array>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>
#include <string_view>

namespace velmdoc::engine {

// Code -> glyph name; empty where the font does not say.
using GlyphNames = std::array<std::string, 256>;

enum class BaseEncoding { kStandard, kWinAnsi, kMacRoman, kSymbol, kZapfDingbats };
// The glyph a standard table names for `code` (0..255), or "".
std::string_view BaseGlyph(BaseEncoding encoding, int code);

// The glyph names of a simple font's codes. Throws qpdf's exceptions.
GlyphNames SimpleFontGlyphNames(QPDFObjectHandle font);

// The encoding a Type 1 font program sets up in its clear-text part ("/Encoding 256 array ...
// dup 65 /A put ..." or "/Encoding StandardEncoding def").
GlyphNames Type1ProgramEncoding(std::string_view clear_text);

}  // namespace velmdoc::engine
