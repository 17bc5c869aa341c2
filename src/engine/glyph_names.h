// Glyph names to text: the Adobe Glyph List with its rules for uniXXXX, uXXXX[XX] and ligature
// names joined by '_', plus the names TeX's fonts use that the list does not have.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmdoc::engine {

// The text a glyph name stands for, in UTF-8 (Latin ligatures as their letters); none when the
// name says nothing (".notdef", "g42", an unknown name).
std::optional<std::string> GlyphNameText(std::string_view name);

// Appends one code point as UTF-8; U+FB00..U+FB06 become their letters, as extractors give them.
void AppendText(char32_t cp, std::string& out);

}  // namespace velmdoc::engine
