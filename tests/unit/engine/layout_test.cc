#include "engine/layout.h"

#include <gtest/gtest.h>

#include "engine/formulas.h"
#include "engine/source_document.h"
#include "pdf_fixtures.h"
#include "support/temp_dir.h"

namespace velmdoc::engine {
namespace {

using velmdoc::testing::TempDir;
using velmdoc::testing::WriteAll;

struct Parsed {
  PageModel page;
  PageLayout layout;
};

Parsed Analyze(const std::string& path) {
  auto doc = SourceDocument::Open(path);
  EXPECT_TRUE(doc.has_value());
  if (!doc) return {};
  auto page = (*doc)->ParsePage(0);
  EXPECT_TRUE(page.has_value());
  if (!page) return {};
  PageLayout layout = AnalyzeLayout(*page);
  return {std::move(*page), std::move(layout)};
}

std::string Squeezed(std::string s) {
  std::erase(s, ' ');
  return s;
}

// Translated text may grow down to whatever lies below in its own column: the next block, a
// figure or a rule; with nothing below, to the bottom of the page's text.
TEST(LayoutTest, GrowLimitIsTheNextThingBelowInTheSameColumn) {
  enum class Limit { kAt, kNextTop, kNextBottom, kOwnBottom };
  struct Case {
    std::string name;
    std::string below;  // drawn after the paragraph at the top left
    Limit kind;
    double at = 0;  // display y, for kAt
  };
  const std::string para = "BT /F1 10 Tf 50 700 Td (A short paragraph) Tj ET\n";
  const Case cases[] = {
      {"next block in the column", "BT /F1 10 Tf 50 600 Td (Next one) Tj ET\n", Limit::kNextTop},
      {"figure first", "BT /F1 10 Tf 50 500 Td (Caption) Tj ET\n50 560 200 80 re f\n", Limit::kAt,
       792 - 640},
      {"a rule", "q 0.4 w 50 650 m 250 650 l S Q\nBT /F1 10 Tf 50 600 Td (Table) Tj ET\n",
       Limit::kAt, 792 - 650},
      {"only the other column", "BT /F1 10 Tf 350 400 Td (Other column) Tj ET\n",
       Limit::kNextBottom},
      {"nothing below, a frame around it", "50 680 200 40 re S\n", Limit::kOwnBottom},
      {"a block overlapping its last line", "BT /F1 10 Tf 60 696 Td (Overlapping) Tj ET\n",
       Limit::kOwnBottom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteAll(dir.Join("g.pdf"), testing::RawPDF({{para + c.below}}));
    Parsed p = Analyze(dir.Join("g.pdf"));
    ASSERT_FALSE(p.layout.blocks.empty());
    double limit = c.at;
    if (c.kind == Limit::kNextTop) limit = p.layout.blocks.at(1).box.y0;
    if (c.kind == Limit::kNextBottom) limit = p.layout.blocks.at(1).box.y1;
    if (c.kind == Limit::kOwnBottom) limit = p.layout.blocks[0].box.y1;
    EXPECT_NEAR(GrowLimit(p.page, p.layout, 0), limit, 0.01);
  }
}

// A block of TeX control words (a table of commands, with or without the operator names they
// print) is code; a block of operator names alone, or of operator names between mathematics, is
// a formula; both are kept as drawn. A block with any other word is text, even where
// mathematics ends it.
TEST(LayoutTest, CommandsAndOperatorNamesAreKeptAndTextIsNot) {
  struct Case {
    std::string shown;  // the operators that draw the line, inside BT /F1 10 Tf 72 700 Td ... ET
    BlockLabel label;
  };
  const Case cases[] = {
      {"(\\\\dfrac) Tj 0 -12 Td (\\\\tfrac) Tj", BlockLabel::kCode},
      {"(\\\\arccos arccos \\\\arcsin arcsin) Tj", BlockLabel::kCode},
      {"(\\\\biggr\\)) Tj", BlockLabel::kCode},
      {"(lim) Tj", BlockLabel::kFormula},
      {"(liminf) Tj", BlockLabel::kFormula},
      {"(B = cos ) Tj /F2 10 Tf (x) Tj /F1 10 Tf ( + sin ) Tj /F2 10 Tf (y) Tj /F1 10 Tf ( sin ) "
       "Tj "
       "/F2 10 Tf (z) Tj",
       BlockLabel::kFormula},
      {"(Set) Tj", BlockLabel::kBody},
      {"(The \\\\label command names it.) Tj", BlockLabel::kBody},
      {"(where ) Tj /F2 10 Tf (x) Tj /F1 10 Tf ( is in R.) Tj", BlockLabel::kBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    TempDir dir;
    WriteAll(dir.Join("k.pdf"), testing::RawPDF({{"BT /F1 10 Tf 72 700 Td " + c.shown + " ET"}}));
    Parsed p = Analyze(dir.Join("k.pdf"));
    ASSERT_EQ(p.layout.blocks.size(), 1u);
    EXPECT_EQ(LabelName(p.layout.blocks[0].label), LabelName(c.label));
  }
}

// A table row of a few words splits at its column gaps even where they are narrower than the
// widest whitespace that always splits: its one word space is the measure.
TEST(LayoutTest, AShortTableRowSplitsIntoItsCells) {
  TempDir dir;
  WriteAll(dir.Join("r.pdf"),
           testing::RawPDF(
               {{"BT /F1 10 Tf 72 700 Td (Road network) Tj ET "
                 "BT /F1 10 Tf 172 700 Td (12.4) Tj ET BT /F1 10 Tf 232 700 Td (1.9) Tj ET"}}));
  Parsed p = Analyze(dir.Join("r.pdf"));
  std::vector<std::string> texts;
  for (const Block& b : p.layout.blocks) texts.push_back(BlockText(p.page, b));
  EXPECT_EQ(texts, (std::vector<std::string>{"Road network", "12.4", "1.9"}));
}

TEST(LayoutTest, TwoColumnsStayApartAndReadLeftFirst) {
  TempDir dir;
  std::string left = testing::Words(120, 1), right = testing::Words(120, 2);
  testing::WriteCairoPDF(dir.Join("c.pdf"),
                         {{595, 842, {{50, 100, left, 10, 235}, {310, 100, right, 10, 235}}}});
  Parsed p = Analyze(dir.Join("c.pdf"));
  ASSERT_EQ(p.layout.blocks.size(), 2u);
  EXPECT_EQ(BlockText(p.page, p.layout.blocks[0]), left);
  EXPECT_EQ(BlockText(p.page, p.layout.blocks[1]), right);
  for (const Block& b : p.layout.blocks) {
    EXPECT_EQ(b.label, BlockLabel::kBody);
    EXPECT_GT(b.lines.size(), 5u);
  }
}

TEST(LayoutTest, BlocksGetTheirLabels) {
  TempDir dir;
  std::string para1 = testing::Words(60, 3), para2 = testing::Words(50, 4);
  testing::WriteCairoPDF(dir.Join("l.pdf"),
                         {{595,
                           842,
                           {{250, 20, "Preprint under review", 8},
                            {60, 90, "1 Introduction", 14, 0, "DejaVu Serif Bold"},
                            {60, 120, para1, 10, 470},
                            {60, 200, para2, 10, 470},
                            {250, 270, "∑ x ∈ ℝ = 0", 10},
                            {60, 320, "Figure 1: " + testing::Words(8, 5), 9, 470},
                            {20, 400, "12", 8},
                            {60, 500, "[1] " + testing::Words(12, 6), 9, 470},
                            {290, 810, "3", 9}}}});
  Parsed p = Analyze(dir.Join("l.pdf"));
  std::map<std::string, BlockLabel> got;
  for (const Block& b : p.layout.blocks) got[BlockText(p.page, b)] = b.label;
  const std::pair<std::string, BlockLabel> want[] = {
      {"Preprint under review", BlockLabel::kHeader},
      {"1 Introduction", BlockLabel::kHeading},
      {para1, BlockLabel::kBody},
      {para2, BlockLabel::kBody},
      {"Figure 1: " + testing::Words(8, 5), BlockLabel::kCaption},
      {"12", BlockLabel::kLineNumber},
      {"[1] " + testing::Words(12, 6), BlockLabel::kReference},
      {"3", BlockLabel::kHeader},
  };
  for (const auto& [text, label] : want) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(got.count(text));
    EXPECT_EQ(LabelName(got[text]), LabelName(label));
  }
  bool formula = false;
  for (const Block& b : p.layout.blocks) {
    if (Squeezed(BlockText(p.page, b)) == "∑x∈ℝ=0") formula = b.label == BlockLabel::kFormula;
  }
  EXPECT_TRUE(formula);
  EXPECT_EQ(p.layout.blocks.size(), 9u);
}

TEST(LayoutTest, OneOperatorTableRowSplitsIntoCellsAndScriptsJoinTheirLine) {
  TempDir dir;
  std::string content =
      "BT /F1 10 Tf 72 700 Td [(Name) -3000 (Value) -3000 (Unit)] TJ ET\n"
      "BT /F1 10 Tf 72 600 Td (let x) Tj /F1 6 Tf -2 Ts (ij) Tj 0 Ts /F1 10 Tf ( be) Tj ET";
  WriteAll(dir.Join("t.pdf"), testing::RawPDF({{content}}));
  Parsed p = Analyze(dir.Join("t.pdf"));
  std::vector<std::string> cells;
  std::string sentence;
  for (const Block& b : p.layout.blocks) {
    if (b.label == BlockLabel::kTableCell) cells.push_back(BlockText(p.page, b));
    if (b.lines.front().baseline > 150) sentence = BlockText(p.page, b);
  }
  EXPECT_EQ(cells, (std::vector<std::string>{"Name", "Value", "Unit"}));
  EXPECT_EQ(sentence, "let xij be");
}

// Display lines inside a paragraph: a big operator from a font whose name says nothing of
// mathematics, a line of letters with a subscript, an equation number at the right margin.
// The text after the display starts a new paragraph; a last line with inline maths stays.
TEST(LayoutTest, DisplayFormulaLinesLeaveTheirParagraphAndInlineMathStays) {
  TempDir dir;
  std::string content =
      "BT /F1 10 Tf 72 712 Td (Below we compare the evanescent polariton and the bulk one in the) "
      "Tj ET\n"
      "BT /F1 10 Tf 72 700 Td (oxide, whose energy can be written as:) Tj ET\n"
      "BT /F5 10 Tf 200 684 Td (Z) Tj ET\n"
      "BT /F1 10 Tf 212 672 Td (= B) Tj /F1 6 Tf -2 Ts (n) Tj 0 Ts /F1 10 Tf ( dx dy) Tj ET\n"
      "BT /F1 10 Tf 500 678 Td (\\(5\\)) Tj ET\n"
      "BT /F1 10 Tf 72 656 Td (Here we introduced the initial state of the system, which forms) "
      "Tj ET\n"
      "BT /F1 10 Tf 72 644 Td (an irreducible representation of the cubic group.) Tj ET\n"
      "BT /F1 10 Tf 72 500 Td (In this work we learn a map from the inputs to the labels for) Tj "
      "ET\n"
      "BT /F1 10 Tf 72 488 Td (where ) Tj /F2 10 Tf (x) Tj /F2 6 Tf -2 Ts (i) Tj 0 Ts /F1 10 Tf "
      "( = ) Tj /F2 10 Tf (y.) Tj ET";
  WriteAll(dir.Join("d.pdf"), testing::RawPDF({{content}}));
  Parsed p = Analyze(dir.Join("d.pdf"));
  auto block_with = [&](std::string_view start) -> const Block* {
    for (const Block& b : p.layout.blocks) {
      if (BlockText(p.page, b).starts_with(start)) return &b;
    }
    return nullptr;
  };
  const std::pair<std::string_view, BlockLabel> want[] = {
      {"Below we compare", BlockLabel::kBody},
      {"Z", BlockLabel::kFormula},
      {"= B", BlockLabel::kFormula},
      {"(5)", BlockLabel::kFormula},
      {"Here we introduced", BlockLabel::kBody},
      {"In this work", BlockLabel::kBody},
  };
  for (const auto& [start, label] : want) {
    SCOPED_TRACE(start);
    const Block* b = block_with(start);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(LabelName(b->label), LabelName(label));
  }
  EXPECT_EQ(BlockText(p.page, *block_with("Here")),
            "Here we introduced the initial state of the system, which forms an irreducible "
            "representation of the cubic group.");
  EXPECT_TRUE(BlockText(p.page, *block_with("In this work")).ends_with("for where xi = y."));
}

// Rows that share a baseline across a narrow column gap stay apart: a footnote on the left whose
// mark sits as high as a superscript on the right, and lines of text beside a larger heading
// whose baseline falls between them (they are neither its row nor its scripts).
TEST(LayoutTest, RowsAcrossTwoColumnsDoNotJoinTheColumns) {
  TempDir dir;
  std::string content =
      "BT /F1 5 Tf 48 396 Td (5) Tj ET BT /F1 8 Tf 52 392 Td (comparing to the field depth) Tj ET\n"
      "BT /F1 10 Tf 306 392 Td (forms a representation) Tj ET BT /F1 6 Tf 440 396 Td (1) Tj ET\n"
      "BT /F1 6 Tf 446.5 396 Td (+) Tj ET BT /F1 10 Tf 454 392 Td (of the group) Tj ET\n"
      "BT /F1 10 Tf 72 312 Td (where the fit balances both. Our main) Tj ET\n"
      "BT /F1 10 Tf 72 300 Td (result bounds the error in terms of L) Tj ET\n"
      "BT /F1 14.3 Tf 305 302.5 Td (3) Tj ET BT /F1 14.3 Tf 322 302.5 Td (Results) Tj ET";
  WriteAll(dir.Join("f.pdf"), testing::RawPDF({{content}}));
  Parsed p = Analyze(dir.Join("f.pdf"));
  ASSERT_FALSE(p.layout.blocks.empty());
  for (const Block& b : p.layout.blocks) {
    SCOPED_TRACE(BlockText(p.page, b));
    EXPECT_FALSE(b.box.x0 < 250 && b.box.x1 > 300);
  }
}

// What TeX shifts or stretches keeps a line whole: the space after a subscript (the script is a
// row of its own, lower than the line's tolerance), the wider space after a sentence's period in
// a justified heading, and the lowered E of the logo after its raised, smaller A.
TEST(LayoutTest, ShiftedLettersAndStretchedSpacesKeepALineWhole) {
  struct Case {
    std::string name;
    std::string content;
    std::string text;
  };
  const Case cases[] = {
      {"subscript before an equals sign",
       "BT /F1 10 Tf 72 700 Td [(\\(QE\\),) -350 (w)] TJ /F1 7 Tf -3 Ts (1S) Tj 0 Ts /F1 10 Tf "
       "[-450 (=) -350 (2.05) -350 (eV,) -350 (then) -350 (light) -350 (goes)] TJ ET",
       "(QE), w1S = 2.05 eV, then light goes"},
      {"heading with a sentence space",
       "BT /F1 10 Tf 72 700 Td [(2.) -500 (Evanescent) -490 (vs.) -1020 (conventional) -490 "
       "(quadrupole) -490 (coupling)] TJ ET",
       "2. Evanescent vs. conventional quadrupole coupling"},
      {"TeX logo",
       "BT /F1 10 Tf 72 700 Td [(A) -350 (clear) -350 (L)] TJ /F1 7 Tf 2 Ts (A) Tj /F1 10 Tf 0 Ts "
       "(T) Tj -2 Ts (E) Tj 0 Ts [(X) -350 (document) -350 (is)] TJ ET",
       "A clear LATEX document is"},
      {"TeX logo lowered by a quarter of its size",
       "BT /F1 9 Tf 72 700 Td [(a) -350 (consistent) -350 (L)] TJ /F1 6.3 Tf 1.8 Ts (A) Tj /F1 9 "
       "Tf "
       "0 Ts (T) Tj -2.4 Ts (E) Tj 0 Ts [(X) -350 (style)] TJ ET",
       "a consistent LATEX style"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteAll(dir.Join("s.pdf"), testing::RawPDF({{c.content}}));
    Parsed p = Analyze(dir.Join("s.pdf"));
    ASSERT_EQ(p.layout.blocks.size(), 1u);
    EXPECT_EQ(BlockText(p.page, p.layout.blocks[0]), c.text);
  }
}

// A bold heading's second line hangs under its title: it is one heading, not a heading and a
// paragraph.
TEST(LayoutTest, AHeadingsHangingSecondLineStaysWithIt) {
  TempDir dir;
  const std::string bold = "DejaVu Serif Bold";
  const std::string body = testing::Words(60, 5);
  testing::WriteCairoPDF(
      dir.Join("h.pdf"),
      {{595,
        842,
        {{60, 100, "2. Evanescent versus conventional quadrupole light", 12, 0, bold},
         {78, 115, "coupling", 12, 0, bold},
         {60, 140, body, 10, 470}}}});
  Parsed p = Analyze(dir.Join("h.pdf"));
  ASSERT_EQ(p.layout.blocks.size(), 2u);
  EXPECT_EQ(BlockText(p.page, p.layout.blocks[0]),
            "2. Evanescent versus conventional quadrupole light coupling");
  EXPECT_EQ(LabelName(p.layout.blocks[0].label), LabelName(BlockLabel::kHeading));
  EXPECT_EQ(LabelName(p.layout.blocks[1].label), LabelName(BlockLabel::kBody));
}

// A number that runs on from mathematics in another font ("x = 2." in math, "05" in text) is
// one placeholder with it; the text after the next space is not.
TEST(LayoutTest, NumbersRunningOnFromMathJoinTheirFormula) {
  TempDir dir;
  WriteAll(
      dir.Join("n.pdf"),
      testing::RawPDF({{"BT /F1 10 Tf 72 700 Td (where ) Tj /F2 10 Tf (x) Tj /F1 10 Tf (=2) Tj "
                        "/F2 10 Tf (.) Tj /F1 10 Tf (05 eV of energy.) Tj ET"}}));
  Parsed p = Analyze(dir.Join("n.pdf"));
  ASSERT_EQ(p.layout.blocks.size(), 1u);
  Segment seg = BuildSegment(p.page, p.layout.blocks[0]);
  EXPECT_EQ(seg.text, "where {v1} eV of energy.");
  ASSERT_EQ(seg.formulas.size(), 1u);
  EXPECT_EQ(seg.formulas[0].glyphs.size(), 6u);
}

// Verbatim code in a typewriter font between paragraphs of running text is its own block, kept
// as drawn, and the indented paragraph right after it starts anew.
TEST(LayoutTest, TypewriterCodeIsItsOwnBlockBetweenParagraphs) {
  TempDir dir;
  const std::string mono = "DejaVu Sans Mono";
  const std::string after = "The authornote and authornotemark commands allow a note to apply";
  testing::WriteCairoPDF(
      dir.Join("v.pdf"),
      {{595,
        842,
        {{60, 100, "Grouping the names of authors, as shown below, is not acceptable:", 10},
         {70, 112, "\\author{Brooke Aster, David}", 10, 0, mono},
         {70, 124, "\\email{firstname.lastname@example.org}", 10, 0, mono},
         {70, 136, after, 10},
         {60, 148, "to many authors, for example when the first two authors of a paper", 10},
         {60, 160, "contributed equally to the work.", 10}}}});
  Parsed p = Analyze(dir.Join("v.pdf"));
  std::map<std::string, BlockLabel> got;
  for (const Block& b : p.layout.blocks) got[BlockText(p.page, b)] = b.label;
  const std::pair<std::string, BlockLabel> want[] = {
      {"\\author{Brooke Aster, David} \\email{firstname.lastname@example.org}", BlockLabel::kCode},
      {after + " to many authors, for example when the first two authors of a paper contributed "
               "equally to the work.",
       BlockLabel::kBody},
  };
  for (const auto& [text, label] : want) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(got.count(text));
    EXPECT_EQ(LabelName(got[text]), LabelName(label));
  }
}

// A page that is mostly typewriter text: listings of TeX source are still code, while a page
// whose prose is set in a typewriter font keeps it as running text.
TEST(LayoutTest, ListingsOnTypewriterPagesAreCodeAndTypewriterProseIsNot) {
  const std::string mono = "DejaVu Sans Mono";
  struct Case {
    std::string name;
    std::vector<std::string> mono_lines;
    BlockLabel label;
    std::size_t lines;  // of the block holding them: the listing alone, the prose with its lead-in
  };
  const Case cases[] = {
      {"listing",
       {"\\begin{equation} \\begin{split} a &= b + c \\\\ &= d \\end{split}",
        "\\end{equation} and then {\\displaystyle\\frac{1}{2}} {\\textstyle x}",
        "\\newcommand{\\abs}[1]{\\lvert#1\\rvert} \\DeclareMathOperator{\\rank}{rank}"},
       BlockLabel::kCode,
       3},
      {"prose",
       {"This report was typed on a machine with one typeface, so every",
        "line of its running text is monospaced, and a reader still wants",
        "it translated like any other paragraph of prose in the paper."},
       BlockLabel::kBody,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<testing::TextItem> items = {{60, 100, "Here is what the source says:", 10}};
    for (std::size_t k = 0; k < c.mono_lines.size(); ++k) {
      items.push_back({60, 114 + 12.0 * k, c.mono_lines[k], 10, 0, mono});
    }
    testing::WriteCairoPDF(dir.Join("t.pdf"), {{595, 842, items}});
    Parsed p = Analyze(dir.Join("t.pdf"));
    const Block* block = nullptr;
    for (const Block& b : p.layout.blocks) {
      if (BlockText(p.page, b).find(c.mono_lines[1].substr(0, 12)) != std::string::npos) block = &b;
    }
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->lines.size(), c.lines);
    EXPECT_EQ(LabelName(block->label), LabelName(c.label));
  }
}

}  // namespace
}  // namespace velmdoc::engine
