// Typesets translations with pango on cairo's PDF surface: one overlay page per source page,
// mixed CJK/Latin line breaking and justification, a fontconfig font for the target language,
// shrinking to no less than 60% and then growing into the free space below, down to the next
// thing on the page. cairo embeds the fonts as subsets with ToUnicode maps.
#pragma once

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "engine/formulas.h"

namespace velmdoc::engine {

struct PlacedText {
  Rect box;  // the source block, display space
  double size = 10;
  std::uint32_t color = 0;
  std::string text;  // translation, placeholders included
  std::vector<InlineFormula> formulas;
  // The lowest display y the text may reach (see GrowLimit); infinity: nothing below.
  double grow_limit = std::numeric_limits<double>::infinity();
};

// Where an inline formula has to be drawn so that it sits on its placeholder.
struct FormulaMove {
  Rect from;                // the formula's glyphs in the source, display space
  Point to;                 // where `from`'s top-left goes
  std::vector<int> glyphs;  // the formula's glyphs (indices into the page's glyphs)
};

class Typesetter {
 public:
  // `family` empty: chosen from the target language. `text` holds every character that will
  // be typeset; the font is embedded as a subset of them.
  static core::Result<std::unique_ptr<Typesetter>> Create(const std::string& path,
                                                          const std::string& target_language,
                                                          const std::string& family,
                                                          const std::string& text);
  ~Typesetter();

  struct PageResult {
    std::vector<FormulaMove> moves;  // where the inline formulas of the blocks landed
    std::vector<Rect> drawn;         // what the text covers (it may grow below its block)
    // Blocks (indices into the page's blocks) not drawn: even at the smallest size the text
    // would run into what lies below, so the caller keeps their source text.
    std::vector<int> unfit;
  };
  // Adds the overlay page for a source page of the given display size.
  PageResult AddPage(double width, double height, const std::vector<PlacedText>& blocks);
  core::Status Finish();

  // The font family used for `language`.
  static std::string FamilyFor(const std::string& language);

 private:
  struct Impl;
  explicit Typesetter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmdoc::engine
