// The glyphs a font's localized-forms rules ('locl') give characters in one language. A subset
// that maps those characters to them directly draws the same without the rules, which in the CJK
// fonts pull every other region's forms into the subset.
#pragma once

#include <hb.h>

#include <map>
#include <optional>
#include <string>

namespace velmdoc::engine {

// Character to localized glyph for each of `chars` whose glyph the rules change in `language`;
// nullopt when the change depends on more than the character (the script of the run pango
// shapes it in, or other rules).
std::optional<std::map<hb_codepoint_t, hb_codepoint_t>> LocalizedForms(hb_face_t* face,
                                                                       const hb_set_t* chars,
                                                                       const std::string& language);

}  // namespace velmdoc::engine
