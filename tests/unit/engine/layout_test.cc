#include "engine/layout.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmdoc::engine
