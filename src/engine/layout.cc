#include "engine/layout.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <sstream>

namespace velmdoc::engine {
namespace {

// Thresholds, in units of the font size.
constexpr double kBaselineTolerance = 0.25;  // same line
constexpr double kWordGap = 0.18;            // a space between glyphs
constexpr double kRegionGap = 0.9;           // whitespace that separates regions (columns, cells)
constexpr double kRegionGapAlways = 3.0;     // whitespace that separates regions in any row
constexpr double kLineGapMax = 0.75;         // blank space between lines of one block
constexpr double kIndentMin = 0.7;           // a first-line indent

// Whether a font name holds one of `marks` (lower case), whatever the name's case.
bool NameHasMark(std::string_view font, std::span<const std::string_view> marks) {
  std::string lower(font);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return std::any_of(marks.begin(), marks.end(),
                     [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

struct Fragment {
  std::vector<int> glyphs;
  Rect box;
  double baseline = 0;
  double size = 0;
  bool dead = false;
};

double ModeSize(const PageModel& page) {
  std::map<int, int> counts;
  for (const Glyph& g : page.glyphs) {
    if (!g.text.empty()) ++counts[static_cast<int>(std::lround(g.size * 2))];
  }
  int best = 20, best_count = -1;
  for (auto [size, count] : counts) {
    if (count > best_count) best = size, best_count = count;
  }
  return best / 2.0;
}

Fragment NewFragment(const PageModel& page, int i) {
  const Glyph& g = page.glyphs[i];
  return {{i}, g.box, g.baseline, g.size};
}

void AddGlyph(Fragment& f, const PageModel& page, int i) {
  f.glyphs.push_back(i);
  f.box = f.box.Union(page.glyphs[i].box);
}

// The word gaps of one baseline row. A justified line stretches all its gaps alike, so a gap
// separates regions only when it is wide for the font and wide against the row's usual gap;
// a row of a few words with nothing but wide gaps is a table row.
struct RowGaps {
  double median = 0;
  bool table_like = false;

  // `after` is the text before the gap: TeX stretches the space after a sentence's end about
  // three times as far as a word space.
  bool Splits(double gap, double size, const std::string& after) const {
    if (gap <= kRegionGap * size) return false;
    // No justified line stretches a space that far; a row of a few scripts has no usual gap.
    if (gap > kRegionGapAlways * size) return true;
    if (table_like) return true;
    bool sentence_end = after == "." || after == ":" || after == "?" || after == "!";
    return gap > (sentence_end ? 2.6 : 1.6) * median;
  }
};

RowGaps MeasureGaps(const PageModel& page, const std::vector<int>& row) {
  std::vector<double> gaps;
  int small = 0;
  double reach = row.empty() ? 0 : page.glyphs[row[0]].box.x1;
  for (std::size_t k = 1; k < row.size(); ++k) {
    const Glyph& a = page.glyphs[row[k - 1]];
    const Glyph& b = page.glyphs[row[k]];
    double size = std::max(a.size, b.size);
    double gap = b.box.x0 - reach;
    reach = std::max(reach, b.box.x1);
    if (gap <= kWordGap * size) continue;
    gaps.push_back(gap);
    if (gap <= kRegionGap * size) ++small;
  }
  RowGaps out;
  if (gaps.empty()) return out;
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  out.median = gaps[gaps.size() / 2];
  // A row of a few words ("Road network 12.4 1.9") has too few gaps for a median: its word
  // space is its narrowest gap.
  if (gaps.size() <= 4) out.median = *std::min_element(gaps.begin(), gaps.end());
  out.table_like = small == 0 && gaps.size() <= 4;
  return out;
}

// Glyphs of `order` (sorted by baseline) that sit on the row [start, end) as its sub- and
// superscripts: smaller, and just above or below its baseline. They are rows of their own, but
// the gaps they fill are no gaps of the row. Measured against the row's median size: a large
// heading sharing the row of a column beside it must not take that column's lines for scripts.
std::vector<int> ScriptsOf(const PageModel& page, const std::vector<int>& order, std::size_t start,
                           std::size_t end, std::size_t anchor) {
  double baseline = page.glyphs[order[anchor]].baseline;
  std::vector<double> sizes;
  for (std::size_t k = start; k < end; ++k) sizes.push_back(page.glyphs[order[k]].size);
  std::nth_element(sizes.begin(), sizes.begin() + sizes.size() / 2, sizes.end());
  const double size = sizes[sizes.size() / 2];
  auto by_baseline = [&](int i, double y) { return page.glyphs[i].baseline < y; };
  auto from = std::lower_bound(order.begin(), order.end(), baseline - 0.7 * size, by_baseline);
  auto to = std::lower_bound(order.begin(), order.end(), baseline + 0.45 * size, by_baseline);
  std::vector<int> out;
  for (auto it = from; it != to; ++it) {
    std::size_t k = static_cast<std::size_t>(it - order.begin());
    if (k >= start && k < end) continue;
    if (page.glyphs[*it].size <= 0.9 * size) out.push_back(*it);
  }
  return out;
}

// Baseline clusters split at wide gaps.
std::vector<Fragment> Fragments(const PageModel& page) {
  std::vector<int> order;
  for (int i = 0; i < static_cast<int>(page.glyphs.size()); ++i) {
    const Glyph& g = page.glyphs[i];
    if (g.upright && !g.text.empty() && g.size > 0.5) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return page.glyphs[a].baseline < page.glyphs[b].baseline; });
  std::vector<Fragment> out;
  std::size_t start = 0;
  while (start < order.size()) {
    // A raised smaller glyph (a superscript, the A of the TeX logo) does not set the row's
    // baseline: measured from it, a lowered letter of the same line would fall out of the row.
    std::size_t anchor = start;
    while (anchor + 1 < order.size()) {
      const Glyph& raised = page.glyphs[order[anchor]];
      const Glyph& next = page.glyphs[order[anchor + 1]];
      if (raised.size >= 0.9 * next.size || next.baseline - raised.baseline > 0.7 * next.size) {
        break;
      }
      ++anchor;
    }
    const Glyph& first = page.glyphs[order[anchor]];
    std::size_t end = anchor + 1;
    while (end < order.size()) {
      const Glyph& g = page.glyphs[order[end]];
      if (g.baseline - first.baseline > kBaselineTolerance * std::max(first.size, g.size)) break;
      ++end;
    }
    std::vector<int> row(order.begin() + start, order.begin() + end);
    std::vector<int> scripts = ScriptsOf(page, order, start, end, anchor);
    std::vector<int> spread = row;  // the row with its scripts, for measuring gaps
    spread.insert(spread.end(), scripts.begin(), scripts.end());
    auto by_x = [&](int a, int b) { return page.glyphs[a].box.x0 < page.glyphs[b].box.x0; };
    std::sort(row.begin(), row.end(), by_x);
    std::sort(scripts.begin(), scripts.end(), by_x);
    std::sort(spread.begin(), spread.end(), by_x);
    RowGaps gaps = MeasureGaps(page, spread);
    Fragment current = NewFragment(page, row[0]);
    double reach = current.box.x1;  // the fragment's right edge, with its scripts
    std::size_t next_script = 0;
    for (std::size_t k = 1; k < row.size(); ++k) {
      const Glyph& g = page.glyphs[row[k]];
      const Glyph& prev = page.glyphs[row[k - 1]];
      // Measured in the smaller neighbour's size: a large heading beside a column of text
      // must not widen the gap that separates them.
      double size = std::min(g.size, prev.size);
      for (; next_script < scripts.size(); ++next_script) {
        const Rect& box = page.glyphs[scripts[next_script]].box;
        if (box.x0 >= g.box.x0) break;
        if (box.x0 - reach <= kRegionGap * size) reach = std::max(reach, box.x1);
      }
      if (gaps.Splits(g.box.x0 - reach, size, prev.text)) {
        out.push_back(std::move(current));
        current = NewFragment(page, row[k]);
        reach = current.box.x1;
        continue;
      }
      AddGlyph(current, page, row[k]);
      current.size = std::max(current.size, g.size);
      reach = std::max(reach, g.box.x1);
    }
    out.push_back(std::move(current));
    start = end;
  }
  return out;
}

// Sub- and superscripts: smaller fragments just above or below a larger one, touching it; and
// shifted letters.
// A letter of the line's own size shifted off its baseline (the lowered E of the TeX logo)
// and lying inside the line's span.
bool IsShiftedLetter(const Fragment& f, const Fragment& host) {
  return f.glyphs.size() <= 2 && f.box.x0 >= host.box.x0 && f.box.x1 <= host.box.x1 &&
         std::abs(f.baseline - host.baseline) <= 0.35 * host.size;
}

void AttachScripts(const PageModel& page, std::vector<Fragment>& frags) {
  for (Fragment& f : frags) {
    for (Fragment& host : frags) {
      if (&f == &host || host.dead || f.dead) continue;
      if (f.size > host.size * 0.9 && !IsShiftedLetter(f, host)) continue;
      // A line of text beside a larger heading is no script of it.
      if (f.glyphs.size() > 12 && f.box.Width() > host.box.Width()) continue;
      double dy = f.baseline - host.baseline;
      if (dy < -0.7 * host.size || dy > 0.45 * host.size) continue;
      if (f.box.x0 > host.box.x1 + 0.6 * host.size || f.box.x1 < host.box.x0 - 0.6 * host.size) {
        continue;
      }
      for (int i : f.glyphs) AddGlyph(host, page, i);
      f.dead = true;
    }
  }
  for (Fragment& f : frags) {
    std::sort(f.glyphs.begin(), f.glyphs.end(),
              [&](int a, int b) { return page.glyphs[a].box.x0 < page.glyphs[b].box.x0; });
  }
}

bool Overlaps(double a0, double a1, double b0, double b1, double ratio) {
  double overlap = std::min(a1, b1) - std::max(a0, b0);
  return overlap >= ratio * std::min(a1 - a0, b1 - b0);
}

// A display line joins running text only where it wraps a full line of the paragraph at its
// left edge: that is inline mathematics broken onto the last line.
bool DisplayMayJoin(const Block& block, const Line& line, double size) {
  const Line& prev = block.lines.back();
  return !prev.display && std::abs(line.box.x0 - block.box.x0) <= 0.3 * size &&
         prev.box.x1 >= block.box.x1 - 0.5 * size;
}

// Whether `line` continues `block` as the same paragraph.
bool Continues(const Block& block, const Line& line) {
  const Line& prev = block.lines.back();
  double size = std::max(prev.size, line.size);
  if (prev.display != line.display && !DisplayMayJoin(block, line, size)) return false;
  if (prev.typewriter != line.typewriter) return false;
  if (std::abs(prev.size - line.size) > 0.15 * size) return false;
  if (!Overlaps(block.box.x0, block.box.x1, line.box.x0, line.box.x1, 0.5)) return false;
  double gap = line.box.y0 - prev.box.y1;
  double step = line.baseline - prev.baseline;
  if (gap > kLineGapMax * size || step > 1.9 * size || step < 0.5 * size) return false;
  // A short previous line ended its paragraph; an indented line starts a new one.
  if (block.lines.size() >= 1 && prev.box.x1 < block.box.x1 - 2.5 * size) return false;
  // (A bold heading's second line hangs under its title, not under its number.)
  if (line.box.x0 > block.box.x0 + kIndentMin * size && line.box.x0 < block.box.x0 + 4 * size &&
      prev.box.x0 <= block.box.x0 + 0.1 * size && !(prev.bold && line.bold)) {
    return false;
  }
  // Centred and narrower on both sides: a display line.
  if (line.box.x0 > block.box.x0 + 2 * size && line.box.x1 < block.box.x1 - 2 * size) return false;
  return true;
}

std::vector<Block> Paragraphs(std::vector<Line> lines) {
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.baseline < b.baseline; });
  std::vector<Block> blocks;
  for (Line& line : lines) {
    Block* best = nullptr;
    for (Block& b : blocks) {
      if (!Continues(b, line)) continue;
      if (best == nullptr || b.lines.back().baseline > best->lines.back().baseline) best = &b;
    }
    if (best == nullptr) {
      blocks.push_back(Block{});
      best = &blocks.back();
      best->box = line.box;
      best->size = line.size;
    }
    best->box = best->box.Union(line.box);
    best->lines.push_back(std::move(line));
  }
  return blocks;
}

// Full-width blocks separate bands; inside a band the left column is read before the right.
void ReadingOrder(std::vector<Block>& blocks, double page_width) {
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const Block& a, const Block& b) { return a.box.y0 < b.box.y0; });
  std::vector<Block> out;
  std::vector<Block> left, right;
  auto flush = [&] {
    for (auto* side : {&left, &right}) {
      for (Block& b : *side) out.push_back(std::move(b));
      side->clear();
    }
  };
  for (Block& b : blocks) {
    bool spans = b.box.x0 < page_width * 0.45 && b.box.x1 > page_width * 0.55;
    if (spans) {
      flush();
      out.push_back(std::move(b));
    } else {
      (b.box.CenterX() < page_width / 2 ? left : right).push_back(std::move(b));
    }
  }
  flush();
  blocks = std::move(out);
}

bool IsMonospaceFont(std::string_view font) {
  static constexpr std::string_view kMarks[] = {"mono", "courier", "inconsolata", "cmtt",
                                                "lmtt", "txtt",    "typewriter",  "consol",
                                                "pcrr", "pcrb"};
  return NameHasMark(font, kMarks);
}

// Most of the line in a monospaced font: a short inline command leaves running text alone.
bool IsTypewriterLine(const PageModel& page, const Line& line) {
  std::size_t mono = 0;
  for (int i : line.glyphs) mono += IsMonospaceFont(page.glyphs[i].font);
  return mono * 5 >= line.glyphs.size() * 4;
}

// On a page whose full-width lines are mostly in a typewriter font, that font is the running text;
// code lines are rarely as wide as the column.
bool TypewriterPage(const std::vector<Line>& lines) {
  double widest = 0;
  for (const Line& line : lines) widest = std::max(widest, line.box.Width());
  int wide = 0, typewriter = 0;
  for (const Line& line : lines) {
    if (line.box.Width() < 0.7 * widest) continue;
    ++wide;
    typewriter += line.typewriter;
  }
  return typewriter * 2 > wide;
}

// Source code's punctuation (TeX commands and groups, assignments, statements): a few percent
// of a line of code, rare in prose.
bool LooksLikeCode(const std::string& text) {
  int marks = 0, chars = 0;
  for (char c : text) {
    if (c == ' ') continue;
    ++chars;
    marks += std::string_view("\\{}[];=<>_#$%&|").find(c) != std::string_view::npos;
  }
  return marks >= 2 && marks * 25 >= chars;
}

bool IsBoldFont(std::string_view font) {
  // "Medi": the bold of the Times clones (NimbusRomNo9L-Medi).
  return font.find("Bold") != std::string_view::npos ||
         font.find("-Medi") != std::string_view::npos ||
         font.find("Semibold") != std::string_view::npos ||
         font.find("CMBX") != std::string_view::npos ||
         font.find("-Bd") != std::string_view::npos || font.find("Black") != std::string_view::npos;
}

// Upright names TeX sets in formulas: alone in a block they are a piece of a display.
bool IsOperatorName(std::string_view word) {
  static const std::set<std::string_view> kNames = {
      "sin",    "cos",    "tan",  "cot",  "sec", "csc",    "arcsin",  "arccos", "arctan",
      "sinh",   "cosh",   "tanh", "coth", "log", "ln",     "lg",      "exp",    "lim",
      "liminf", "limsup", "inf",  "sup",  "max", "min",    "det",     "dim",    "deg",
      "ker",    "hom",    "arg",  "gcd",  "Pr",  "injlim", "projlim", "mod",    "tr"};
  return kNames.contains(word);
}

struct TextStats {
  int glyphs = 0;
  int math = 0;
  int operators = 0;   // brackets, operators and digits outside mathematics
  int long_words = 0;  // words of three or more letters in text fonts
  int words = 0;
};

TextStats LineStats(const PageModel& page, const Line& line) {
  TextStats s;
  int run = 0;
  std::string word;  // the letters of the run
  // An operator name (cos, lim) is mathematics, not a word of running text.
  auto end_word = [&] {
    if (run > 0) ++s.words;
    if (run >= 3 && IsOperatorName(word)) --s.long_words;
    run = 0;
    word.clear();
  };
  const Glyph* prev = nullptr;
  for (int i : line.glyphs) {
    const Glyph& g = page.glyphs[i];
    ++s.glyphs;
    // TeX draws no spaces: a gap ends a word.
    if (prev != nullptr && g.box.x0 - prev->box.x1 > kWordGap * std::max(g.size, prev->size)) {
      end_word();
    }
    prev = &g;
    bool math = IsMathFont(g.font) || IsMathSymbol(g.text) || IsScript(g, line);
    if (math) ++s.math;
    if (!math && IsOperatorText(g.text)) ++s.operators;
    bool letter =
        !math && g.text.size() == 1 && std::isalpha(static_cast<unsigned char>(g.text[0]));
    bool wide = !math && static_cast<unsigned char>(g.text[0]) >= 0xE3;  // CJK
    if (letter || wide) {
      ++run;
      if (letter) word += g.text;
      if (run == 3 || wide) ++s.long_words;
    } else {
      end_word();
    }
  }
  end_word();
  return s;
}

TextStats Stats(const PageModel& page, const Block& block) {
  TextStats s;
  for (const Line& line : block.lines) {
    TextStats l = LineStats(page, line);
    s.glyphs += l.glyphs;
    s.math += l.math;
    s.long_words += l.long_words;
    s.words += l.words;
  }
  return s;
}

bool IsEquationNumber(const PageModel& page, const Line& line) {
  static const std::regex kNumber(R"(^\([0-9]+(\.[0-9]+)*[a-z]?\)$)");
  std::string text = LineText(page, line);
  std::erase(text, ' ');
  return std::regex_match(text, kNumber);
}

// A line of displayed mathematics: some mathematics and no word of running text, or half of it
// symbols around a few runs of letters (juxtaposed italic variables read as words).
bool IsDisplayLine(const PageModel& page, const Line& line) {
  TextStats s = LineStats(page, line);
  if (s.math > 0 && s.long_words == 0) return true;
  bool dense = s.glyphs >= 6 && 2 * (s.math + s.operators) >= s.glyphs && s.long_words <= 2;
  return (s.math > 0 && dense) || IsEquationNumber(page, line);
}

bool StartsWith(const std::string& text, const std::regex& re) {
  return std::regex_search(text, re);
}

// A block made only of TeX control words (a table of commands), maybe beside the operator names
// they print, is code; one of operator names alone is a formula. Either is kept as drawn; a
// block with any other word is text.
std::optional<BlockLabel> CommandsOrOperatorNames(const std::string& text) {
  static const std::regex kCommand(R"(^\\[A-Za-z@]+\*?[()\[\],.;:]*$)");
  bool any = false, commands = false;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    any = true;
    if (std::regex_match(word, kCommand)) {
      commands = true;
    } else if (!IsOperatorName(word)) {
      return std::nullopt;
    }
  }
  if (!any) return std::nullopt;
  return commands ? BlockLabel::kCode : BlockLabel::kFormula;
}

bool IsCode(const Block& block) {
  return std::all_of(block.lines.begin(), block.lines.end(),
                     [](const Line& line) { return line.typewriter; });
}

BlockLabel Classify(const PageModel& page, const Block& block, double body_size,
                    const std::vector<Block>& all) {
  std::string text = BlockText(page, block);
  TextStats s = Stats(page, block);
  bool margin = block.box.y1 < page.height * 0.07 || block.box.y0 > page.height * 0.93;
  if (margin && block.lines.size() <= 2) return BlockLabel::kHeader;
  bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == ' ';
  });
  if (digits && block.box.Width() < 2.5 * block.size &&
      (block.box.x1 < page.width * 0.15 || block.box.x0 > page.width * 0.85)) {
    return BlockLabel::kLineNumber;
  }
  if (IsCode(block)) return BlockLabel::kCode;
  if (std::optional<BlockLabel> kept = CommandsOrOperatorNames(text)) return *kept;
  bool displayed = std::all_of(block.lines.begin(), block.lines.end(),
                               [](const Line& line) { return line.display; });
  if (displayed || s.long_words == 0 || (s.math * 10 >= s.glyphs * 4 && s.long_words <= 1)) {
    return BlockLabel::kFormula;
  }
  static const std::regex kCaption(R"(^(Figure|Fig\.|Table|Algorithm|Listing)\s*[0-9IVX]+)");
  if (StartsWith(text, kCaption)) return BlockLabel::kCaption;
  static const std::regex kReference(R"(^\[[0-9]+\]\s)");
  if (StartsWith(text, kReference)) return BlockLabel::kReference;
  const Glyph& first = page.glyphs[block.lines.front().glyphs.front()];
  bool emphasised = block.size >= body_size * 1.12 || IsBoldFont(first.font);
  if (block.lines.size() <= 2 && s.words <= 14 && emphasised && !text.ends_with(".")) {
    return BlockLabel::kHeading;
  }
  if (block.lines.size() == 1 && s.words <= 6) {
    int row = 0;
    for (const Block& other : all) {
      if (&other != &block && other.lines.size() == 1 &&
          std::abs(other.lines[0].baseline - block.lines[0].baseline) < 0.3 * block.size) {
        ++row;
      }
    }
    if (row >= 2) return BlockLabel::kTableCell;
  }
  return BlockLabel::kBody;
}

}  // namespace

std::string_view LabelName(BlockLabel label) {
  switch (label) {
    case BlockLabel::kBody:
      return "body";
    case BlockLabel::kHeading:
      return "heading";
    case BlockLabel::kCaption:
      return "caption";
    case BlockLabel::kTableCell:
      return "table_cell";
    case BlockLabel::kFormula:
      return "formula";
    case BlockLabel::kHeader:
      return "header";
    case BlockLabel::kLineNumber:
      return "line_number";
    case BlockLabel::kReference:
      return "reference";
    case BlockLabel::kCode:
      return "code";
  }
  return "body";
}

bool IsMathFont(std::string_view font) {
  // TeX's math families by their font names (Computer Modern, AMS, Euler, txfonts and pxfonts
  // with their newtx forms, Latin Modern, MathTime), and OpenType math fonts, which say "Math".
  static constexpr std::string_view kMarks[] = {
      "cmmi", "cmsy",  "cmex", "cmbsy", "msbm", "msam", "eufm",   "eusm",   "eurm",
      "rsfs", "esint", "txmi", "txsy",  "txex", "pxmi", "pxsy",   "pxex",   "lmmi",
      "lmsy", "lmex",  "mtmi", "mtsy",  "mtex", "math", "symbol", "stmary", "wasy"};
  return NameHasMark(font, kMarks);
}

bool IsOperatorText(std::string_view t) {
  return t.size() == 1 &&
         std::string_view("+-=()[]|,/<>*^_'0123456789").find(t[0]) != std::string_view::npos;
}

bool IsScript(const Glyph& g, const Line& line) {
  // TeX lowers a lone subscript by 0.15 em: that shift is a script, not a jitter.
  return g.size < 0.8 * line.size && std::abs(g.baseline - line.baseline) >= 0.1 * line.size;
}

bool IsMathSymbol(std::string_view t) {
  static const char* kSymbols[] = {"∈", "∑", "∫", "≤", "≥", "≠", "→", "∀", "∃", "∂", "∇", "∞",
                                   "±", "×", "·", "√", "∏", "⊂", "⊆", "∪", "∩", "≈", "ℝ", "∼",
                                   "−", "∓", "≡", "∝", "⊗", "⊕", "∘", "⟨", "⟩", "∥", "↦", "⇒"};
  for (const char* s : kSymbols) {
    if (t == s) return true;
  }
  return false;
}

std::string LineText(const PageModel& page, const Line& line) {
  std::string out;
  const Glyph* prev = nullptr;
  for (int i : line.glyphs) {
    const Glyph& g = page.glyphs[i];
    if (prev != nullptr && g.box.x0 - prev->box.x1 > kWordGap * std::max(g.size, prev->size)) {
      out += ' ';
    }
    out += g.text;
    prev = &g;
  }
  return out;
}

std::string BlockText(const PageModel& page, const Block& block) {
  std::string out;
  for (const Line& line : block.lines) {
    std::string text = LineText(page, line);
    if (!out.empty()) {
      bool hyphen = out.size() >= 2 && out.back() == '-' &&
                    std::isalpha(static_cast<unsigned char>(out[out.size() - 2]));
      if (hyphen) {
        out.pop_back();
      } else {
        out += ' ';
      }
    }
    out += text;
  }
  return out;
}

PageLayout AnalyzeLayout(const PageModel& page) {
  PageLayout layout;
  layout.body_size = ModeSize(page);
  std::vector<Fragment> frags = Fragments(page);
  AttachScripts(page, frags);
  std::vector<Line> lines;
  for (Fragment& f : frags) {
    if (f.dead) continue;
    lines.push_back(Line{std::move(f.glyphs), f.box, f.baseline, f.size});
    lines.back().display = IsDisplayLine(page, lines.back());
    lines.back().typewriter = IsTypewriterLine(page, lines.back());
    lines.back().bold = IsBoldFont(page.glyphs[lines.back().glyphs.front()].font);
  }
  // Such a page may also be mostly listings: lines that read like code stay code.
  if (TypewriterPage(lines)) {
    for (Line& line : lines) {
      line.typewriter = line.typewriter && LooksLikeCode(LineText(page, line));
    }
  }
  layout.blocks = Paragraphs(std::move(lines));
  ReadingOrder(layout.blocks, page.width);
  for (Block& b : layout.blocks) {
    const Glyph& g = page.glyphs[b.lines.front().glyphs.front()];
    b.font = g.font;
    b.color = g.color;
  }
  for (Block& b : layout.blocks) b.label = Classify(page, b, layout.body_size, layout.blocks);
  return layout;
}

double GrowLimit(const PageModel& page, const PageLayout& layout, std::size_t block) {
  const Rect& box = layout.blocks[block].box;
  double text_bottom = box.y1;
  for (const Block& b : layout.blocks) text_bottom = std::max(text_bottom, b.box.y1);
  double limit = text_bottom;
  // Whatever starts lower than the block and shares some of its width is in the way (one that
  // overlaps the block's last lines leaves it no room at all); a hair of shared width (a
  // neighbouring column's edge) is not.
  auto stop_at = [&](const Rect& r) {
    bool lower = r.y0 > box.y0 + 0.5;
    bool same_column = std::min(box.x1, r.x1) - std::max(box.x0, r.x0) > 1;
    if (lower && same_column) limit = std::min(limit, r.y0);
  };
  for (std::size_t i = 0; i < layout.blocks.size(); ++i) {
    if (i != block) stop_at(layout.blocks[i].box);
  }
  for (const Rect& r : page.drawings) stop_at(r);
  return std::max(limit, box.y1);
}

}  // namespace velmdoc::engine
