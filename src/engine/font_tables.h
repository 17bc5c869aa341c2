// OpenType tables the subset font gets in place of the subsetter's own.
#pragma once

#include <hb.h>

#include <map>
#include <string>

namespace velmdoc::engine {

// A 'name' table naming the font `family` (Windows Unicode records, which fontconfig reads);
// the PostScript name, which the PDF shows, stays `postscript`.
std::string NameTable(const std::string& family, const std::string& postscript);

// A character-to-glyph table ('cmap', format 12 under the Windows full-Unicode encoding).
std::string CmapTable(const std::map<hb_codepoint_t, hb_codepoint_t>& glyphs);

}  // namespace velmdoc::engine
