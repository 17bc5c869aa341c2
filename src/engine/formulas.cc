/*
 * Turns one text block into the string sent for translation. Within a line, glyphs that stand
 * apart are joined with a space. Runs of mathematics collapse into numbered placeholders that keep
 * their glyphs, box and baseline. Lines are joined with a space, or with none after a hyphenated
 * word.
 */
#include "engine/formulas.h"

#include <cmath>

namespace velmdoc::engine {
namespace {

// Whether a space separates two neighbouring glyphs.
bool Apart(const Glyph& a, const Glyph& b) {
  // A gap wider than 0.18 of the larger size counts as a space: at sizes 10 and 12, a gap of 2.5
  // does (over 2.16) and a gap of 2 does not.
  return b.box.x0 - a.box.x1 > 0.18 * std::max(a.size, b.size);
}

// Which glyphs of a line are mathematics.
std::vector<bool> MathMask(const PageModel& page, const Line& line) {
  std::vector<bool> math(line.glyphs.size());
  for (std::size_t k = 0; k < line.glyphs.size(); ++k) {
    const Glyph& g = page.glyphs[line.glyphs[k]];
    math[k] = IsMathFont(g.font) || IsMathSymbol(g.text) || IsScript(g, line);
  }
  // Operators and digits between two pieces of mathematics belong to them.
  for (std::size_t k = 1; k + 1 < line.glyphs.size(); ++k) {
    if (math[k]) continue;
    if (!IsOperatorText(page.glyphs[line.glyphs[k]].text)) continue;
    std::size_t next = k + 1;
    // `next` moves past the whole run of operator glyphs; the run joins only when the glyphs on
    // both sides of it are mathematics.
    while (next < line.glyphs.size() && !math[next] &&
           IsOperatorText(page.glyphs[line.glyphs[next]].text)) {
      ++next;
    }
    if (math[k - 1] && next < line.glyphs.size() && math[next]) {
      for (std::size_t j = k; j < next; ++j) math[j] = true;
    }
  }
  // Digits and decimal points set right after mathematics belong to it: TeX takes the "2." of
  // "2.05" from one font and the "05" from another.
  for (std::size_t k = 1; k < line.glyphs.size(); ++k) {
    const Glyph& g = page.glyphs[line.glyphs[k]];
    const Glyph& prev = page.glyphs[line.glyphs[k - 1]];
    bool number = g.text.size() == 1 &&
                  (std::isdigit(static_cast<unsigned char>(g.text[0])) || g.text[0] == '.');
    // math[k - 1] may have been set in this same pass, so a run like "2.05" after a formula joins
    // glyph by glyph and stops at the first gap.
    if (!math[k] && math[k - 1] && number && !Apart(prev, g)) math[k] = true;
  }
  return math;
}

}  // namespace

Segment BuildSegment(const PageModel& page, const Block& block) {
  Segment seg;
  for (const Line& line : block.lines) {
    std::vector<bool> math = MathMask(page, line);
    std::string text;
    const Glyph* prev = nullptr;
    int open = -1;  // index of the formula being extended
    for (std::size_t k = 0; k < line.glyphs.size(); ++k) {
      const Glyph& g = page.glyphs[line.glyphs[k]];
      bool gap = prev != nullptr && Apart(*prev, g);
      if (math[k]) {
        // A placeholder opens only after a non-math glyph, so math glyphs in a row stay one
        // formula even across gaps; numbering runs from 1 across the whole block.
        if (open < 0) {
          if (gap) text += ' ';
          InlineFormula f;
          f.placeholder = "{v" + std::to_string(seg.formulas.size() + 1) + "}";
          f.baseline = line.baseline;
          text += f.placeholder;
          seg.formulas.push_back(std::move(f));
          open = static_cast<int>(seg.formulas.size()) - 1;
        }
        seg.formulas[open].glyphs.push_back(line.glyphs[k]);
        seg.formulas[open].box = seg.formulas[open].box.Union(g.box);
      } else {
        open = -1;
        if (gap) text += ' ';
        text += g.text;
        // Only an ASCII letter or a UTF-8 lead byte of a non-ASCII character counts as a word;
        // digits and punctuation alone leave nothing to translate.
        if (std::isalpha(static_cast<unsigned char>(g.text[0])) ||
            static_cast<unsigned char>(g.text[0]) >= 0xC0) {
          seg.has_words = true;
        }
      }
      prev = &g;
    }
    // Lines join with a space, except that a trailing hyphen after an ASCII letter is dropped:
    // "trans-" then "lation" gives "translation".
    if (!seg.text.empty()) {
      bool hyphen = seg.text.size() >= 2 && seg.text.back() == '-' &&
                    std::isalpha(static_cast<unsigned char>(seg.text[seg.text.size() - 2]));
      if (hyphen) {
        seg.text.pop_back();
      } else {
        seg.text += ' ';
      }
    }
    seg.text += text;
  }
  return seg;
}

}  // namespace velmdoc::engine
