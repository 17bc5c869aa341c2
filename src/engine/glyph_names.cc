/*
 * Reads the UTF-8 text that a PostScript glyph name stands for. GlyphNameText cuts the name at its
 * first dot and splits it at underscores. ComponentText reads each piece from the glyph list, then
 * the TeX names, then a uni/u code-point form, and last, with a TeX size suffix stripped,
 * recursively. AppendText encodes code points, spelling the ligatures U+FB00..U+FB06 as their
 * letters. One unreadable piece makes the whole name unreadable.
 */
#include "engine/glyph_names.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace velmdoc::engine {
namespace {

struct NamedText {
  std::string_view name;
  std::string_view text;  // UTF-8
};

// Lookup binary-searches this list, so the included data must stay sorted by name in plain byte
// order.
constexpr NamedText kGlyphList[] = {
#include "engine/data/glyph_list.inc"
};

// Names of TeX's text and math fonts (cm*, ams, txfonts) that the glyph list leaves out.
constexpr NamedText kTeXNames[] = {
    {"Ifractur", "\u2111"},
    {"Rfractur", "\u211C"},
    {"angbracketleft", "\u27E8"},
    {"angbracketright", "\u27E9"},
    {"arrowbothv", "\u2195"},
    {"arrowdblbothv", "\u21D5"},
    {"arrowleftbothalf", "\u21BD"},
    {"arrowlefttophalf", "\u21BC"},
    {"arrownortheast", "\u2197"},
    {"arrownorthwest", "\u2196"},
    {"arrowrightbothalf", "\u21C1"},
    {"arrowrighttophalf", "\u21C0"},
    {"arrowsoutheast", "\u2198"},
    {"arrowsouthwest", "\u2199"},
    {"asteriskcentered", "\u2217"},
    {"bardbl", "\u2225"},
    {"ceilingleft", "\u2308"},
    {"ceilingright", "\u2309"},
    {"circledivide", "\u2298"},
    {"circledot", "\u2299"},
    {"circleminus", "\u2296"},
    {"compwordmark", ""},
    {"contintegral", "\u222E"},
    {"coproduct", "\u2210"},
    {"cwm", ""},
    {"diamondmath", "\u22C4"},
    {"epsilon1", "\u03F5"},
    {"equivasymptotic", "\u224D"},
    {"floorleft", "\u230A"},
    {"floorright", "\u230B"},
    {"follows", "\u227B"},
    {"followsequal", "\u2AB0"},
    {"greatermuch", "\u226B"},
    {"intersectionsq", "\u2293"},
    {"latticetop", "\u22A4"},
    {"lessmuch", "\u226A"},
    {"lscript", "\u2113"},
    {"mapsto", "\u21A6"},
    {"negationslash", "\u0338"},
    {"owner", "\u220B"},
    {"hatwide", "\u0302"},
    {"pi1", "\u03D6"},
    {"prime", "\u2032"},
    {"tildewide", "\u0303"},
    {"triangle", "\u25B3"},
    {"vextenddouble", "\u2016"},
    {"vextendsingle", "\u2223"},
    {"planckover2pi", "\u210F"},
    {"planckover2pi1", "\u210F"},
    {"precedesequal", "\u2AAF"},
    {"rho1", "\u03F1"},
    {"simequal", "\u2243"},
    {"similarequal", "\u2243"},
    {"slurabove", "\u2323"},
    {"slurbelow", "\u2322"},
    {"star", "\u22C6"},
    {"subsetsqequal", "\u2291"},
    {"supersetsqequal", "\u2292"},
    {"tie", "\u2040"},
    {"triangleinv", "\u25BD"},
    {"turnstileleft", "\u22A2"},
    {"turnstileright", "\u22A3"},
    {"unionmulti", "\u228E"},
    {"unionsq", "\u2294"},
    {"vector", "\u20D7"},
    {"visiblespace", "\u2423"},
    {"wreathproduct", "\u2240"},
};

// Sizes of TeX's extensible symbols: "parenleftBig" is a bigger "parenleft".
constexpr std::string_view kSizeSuffixes[] = {"Bigg", "bigg", "Big", "big", "display", "text"};

// Indexed by code point minus U+FB00; U+FB05 and U+FB06 both read as "st".
constexpr std::array<std::string_view, 7> kLigatureLetters = {"ff",  "fi", "fl", "ffi",
                                                              "ffl", "st", "st"};

std::optional<std::string_view> Lookup(std::string_view name) {
  auto it = std::lower_bound(std::begin(kGlyphList), std::end(kGlyphList), name,
                             [](const NamedText& e, std::string_view n) { return e.name < n; });
  if (it != std::end(kGlyphList) && it->name == name) return it->text;
  // The TeX names are searched one by one and only after the sorted list misses, so the list wins
  // for a name found in both.
  for (const NamedText& e : kTeXNames) {
    if (e.name == name) return e.text;
  }
  return std::nullopt;
}

bool IsUpperHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// A scalar value written as upper-case hex, or none (surrogates and values past U+10FFFF).
std::optional<char32_t> ScalarOf(std::string_view hex) {
  // Only upper-case digits pass, and callers hand over four to six of them, so the value fits in
  // `unsigned`; a lower-case "uni00e9" yields nothing.
  if (hex.empty() || !IsUpperHex(hex)) return std::nullopt;
  unsigned value = 0;
  std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return std::nullopt;
  return static_cast<char32_t>(value);
}

// "uni" followed by groups of four hex digits, or "u" followed by four to six.
std::optional<std::string> CodePointName(std::string_view name) {
  std::string out;
  // For example, "uni00410042" gives "AB", and "uniD800" gives nothing because it is a surrogate.
  if (name.starts_with("uni") && name.size() > 3 && (name.size() - 3) % 4 == 0) {
    for (std::size_t at = 3; at < name.size(); at += 4) {
      std::optional<char32_t> cp = ScalarOf(name.substr(at, 4));
      if (!cp) return std::nullopt;
      AppendText(*cp, out);
    }
    return out;
  }
  // Four to six digits after "u": "u1F600" gives U+1F600.
  if (name.starts_with("u") && name.size() >= 5 && name.size() <= 7) {
    std::optional<char32_t> cp = ScalarOf(name.substr(1));
    if (!cp) return std::nullopt;
    AppendText(*cp, out);
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> ComponentText(std::string_view name) {
  if (std::optional<std::string_view> text = Lookup(name)) {
    std::string out;
    for (std::size_t i = 0; i < text->size(); ++i) {
      // The list's ligatures (U+FB00..U+FB06, three UTF-8 bytes EF AC 80..86) read as letters.
      if (text->substr(i).starts_with("\xEF\xAC") && i + 2 < text->size()) {
        unsigned last = static_cast<unsigned char>((*text)[i + 2]);
        if (last >= 0x80 && last <= 0x86) {
          out += kLigatureLetters[last - 0x80];
          i += 2;
          continue;
        }
      }
      out += (*text)[i];
    }
    return out;
  }
  // Code-point forms come after the lists, so a listed name that looks like one keeps the list's
  // text.
  if (std::optional<std::string> text = CodePointName(name)) return text;
  for (std::string_view suffix : kSizeSuffixes) {
    // Requiring a longer name keeps a bare "big" from becoming an empty name; the rest is read
    // again, so "parenleftBig" is read as "parenleft".
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      return ComponentText(name.substr(0, name.size() - suffix.size()));
    }
  }
  return std::nullopt;
}

}  // namespace

// Encodes cp as UTF-8 without checking it: U+00E9 gives C3 A9 (0xC0 | 0xE9 >> 6, then 0x80 |
// 0x29).
void AppendText(char32_t cp, std::string& out) {
  if (cp >= 0xFB00 && cp <= 0xFB06) {
    out += kLigatureLetters[cp - 0xFB00];
  } else if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<std::string> GlyphNameText(std::string_view name) {
  name = name.substr(0, name.find('.'));  // "a.sc", "one.oldstyle": the part before the dot
  // ".notdef" leaves nothing before its dot, so it reads as none.
  if (name.empty()) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  // `<=` makes the piece after the last underscore count, even an empty one; "f_f_i" splits into
  // "f", "f", "i", and start then passes the end.
  while (start <= name.size()) {
    std::size_t end = std::min(name.find('_', start), name.size());
    std::optional<std::string> part = ComponentText(name.substr(start, end - start));
    if (!part) return std::nullopt;
    out += *part;
    start = end + 1;
  }
  return out;
}

}  // namespace velmdoc::engine
