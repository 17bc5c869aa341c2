#include "engine/writer.h"

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>

#include "engine/source_document.h"
#include "pdf_fixtures.h"
#include "support/temp_dir.h"

namespace velmdoc::engine {
namespace {

using velmdoc::testing::TempDir;
using velmdoc::testing::WriteAll;

PageModel Parse(const std::string& path) {
  auto doc = SourceDocument::Open(path);
  EXPECT_TRUE(doc.has_value());
  if (!doc) return {};
  auto page = (*doc)->ParsePage(0);
  return page ? *page : PageModel{};
}

// Removing glyphs from any showing operator leaves every other glyph exactly where it was.
TEST(WriterTest, RemovedGlyphsLeaveTheOthersInPlace) {
  struct Case {
    std::string name;
    std::string content;
    std::size_t first, count;  // the glyphs (with text) to remove
    std::string left;          // the text that remains
  };
  const Case cases[] = {
      {"table row in one TJ", "BT /F1 10 Tf 72 700 Td [(Name) -3000 (Value) -3000 (Unit)] TJ ET", 4,
       5, "NameUnit"},
      {"spacing in Tj", "BT /F1 10 Tf 2 Tc 5 Tw 72 700 Td (ab cd) Tj ET", 0, 2, "cd"},
      {"quote operator", "BT /F1 10 Tf 14 TL 72 700 Td (first) Tj (second) ' (third) Tj ET", 5, 6,
       "firstthird"},
      {"double quote operator", "BT /F1 10 Tf 14 TL 72 700 Td (x) Tj 3 1 (a b) \" (z) Tj ET", 1, 1,
       "xbz"},
      {"Type3 font", "BT /F3 12 Tf 72 650 Td (abc) Tj (a) Tj ET", 1, 1, "aca"},
      {"scaled and risen", "BT /F1 10 Tf 80 Tz 3 Ts 72 700 Td [(ab) 120 (cd)] TJ ET", 1, 2, "ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteAll(dir.Join("in.pdf"), testing::RawPDF({{c.content}}));
    PageModel before = Parse(dir.Join("in.pdf"));
    PageEdit edit;
    std::vector<Rect> kept;
    std::size_t n = 0;
    for (const Glyph& g : before.glyphs) {
      if (g.text.empty()) continue;
      if (n >= c.first && n < c.first + c.count) {
        edit.remove.push_back(g.src);
      } else {
        kept.push_back(g.box);
      }
      ++n;
    }
    {
      auto doc = SourceDocument::Open(dir.Join("in.pdf"));
      ASSERT_TRUE(doc.has_value());
      auto page = (*doc)->ParsePage(0);
      ASSERT_TRUE(page.has_value());
      TranslatedWriter writer((*doc)->qpdf());
      ASSERT_TRUE(writer.EditPage(*page, edit).has_value());
      ASSERT_TRUE(writer.Write(dir.Join("out.pdf")).has_value());
    }
    PageModel after = Parse(dir.Join("out.pdf"));
    std::string text;
    std::vector<Rect> boxes;
    for (const Glyph& g : after.glyphs) {
      if (g.text.empty()) continue;
      text += g.text;
      boxes.push_back(g.box);
    }
    EXPECT_EQ(text, c.left);
    EXPECT_EQ(after.unmatched_chars, 0);
    ASSERT_EQ(boxes.size(), kept.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_NEAR(boxes[i].x0, kept[i].x0, 0.01);
      EXPECT_NEAR(boxes[i].y0, kept[i].y0, 0.01);
    }
  }
}

// Decoded bytes of every stream but the fonts' programs.
std::size_t DrawingBytes(const std::string& path) {
  QPDF pdf;
  pdf.processFile(path.c_str());
  std::size_t n = 0;
  for (QPDFObjectHandle o : pdf.getAllObjects()) {
    if (!o.isStream() || o.getDict().hasKey("/Length1")) continue;
    n += o.getStreamData(qpdf_dl_generalized)->getSize();
  }
  return n;
}

// Inline formulas drawn again elsewhere: each appears once, at its new place, and the page
// grows by the formulas, not by a copy of the page per formula.
TEST(WriterTest, MovedFormulasAreDrawnOnceWhereTheyLand) {
  constexpr int kLines = 24;
  std::string content = "0.5 g 10 10 100 5 re f BT /F1 10 Tf 14 TL 72 740 Td\n";
  for (int i = 0; i < kLines; ++i) {
    content += "(Some words before the value ) Tj /F2 10 Tf (" + std::string(1, 'a' + i % 26) +
               ") Tj /F1 10 Tf ( and more words after it.) Tj T*\n";
  }
  content += "ET";
  TempDir dir;
  WriteAll(dir.Join("in.pdf"), testing::RawPDF({{content}}));
  auto doc = SourceDocument::Open(dir.Join("in.pdf"));
  ASSERT_TRUE(doc.has_value());
  auto page = (*doc)->ParsePage(0);
  ASSERT_TRUE(page.has_value());
  PageEdit edit;
  std::vector<std::pair<std::string, Point>> want;  // formula text, where it must land
  for (std::size_t g = 0; g < page->glyphs.size(); ++g) {
    const Glyph& glyph = page->glyphs[g];
    edit.remove.push_back(glyph.src);
    if (glyph.font != "CMMI10") continue;
    Point to{glyph.box.x0 - 60, glyph.box.y0 + 3};
    edit.moves.push_back({glyph.box, to, {static_cast<int>(g)}});
    want.emplace_back(glyph.text, to);
  }
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kLines));
  TranslatedWriter writer((*doc)->qpdf());
  ASSERT_TRUE(writer.EditPage(*page, edit).has_value());
  ASSERT_TRUE(writer.Write(dir.Join("out.pdf")).has_value());

  PageModel after = Parse(dir.Join("out.pdf"));
  ASSERT_EQ(after.glyphs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(after.glyphs[i].text, want[i].first);
    EXPECT_NEAR(after.glyphs[i].box.x0, want[i].second.x, 0.01);
    EXPECT_NEAR(after.glyphs[i].box.y0, want[i].second.y, 0.01);
  }
  EXPECT_LT(DrawingBytes(dir.Join("out.pdf")), 2 * content.size() + 200 * kLines);
}

TEST(WriterTest, BilingualPagesSitSideBySideOrAlternate) {
  TempDir dir;
  std::string a = testing::RawPDF({{"BT /F1 10 Tf 72 700 Td (left) Tj ET", "0 0 600 800"},
                                   {"BT /F1 10 Tf 72 700 Td (two) Tj ET", "0 0 600 800", "", 90}});
  std::string b = testing::RawPDF({{"BT /F1 10 Tf 72 700 Td (right) Tj ET", "0 0 600 800"},
                                   {"BT /F1 10 Tf 72 700 Td (zwei) Tj ET", "0 0 600 800", "", 90}});
  WriteAll(dir.Join("a.pdf"), a);
  WriteAll(dir.Join("b.pdf"), b);
  ASSERT_TRUE(WriteBilingual(dir.Join("a.pdf"), dir.Join("b.pdf"), BilingualLayout::kSideBySide,
                             dir.Join("side.pdf")));
  ASSERT_TRUE(WriteBilingual(dir.Join("a.pdf"), dir.Join("b.pdf"), BilingualLayout::kAlternating,
                             dir.Join("alt.pdf")));
  auto side = SourceDocument::Open(dir.Join("side.pdf"));
  auto alt = SourceDocument::Open(dir.Join("alt.pdf"));
  ASSERT_TRUE(side.has_value());
  ASSERT_TRUE(alt.has_value());
  EXPECT_EQ((*side)->page_count(), 2);
  EXPECT_EQ((*alt)->page_count(), 4);
  auto first = (*side)->ParsePage(0);
  auto turned = (*side)->ParsePage(1);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(turned.has_value());
  EXPECT_DOUBLE_EQ(first->width, 1200);
  EXPECT_DOUBLE_EQ(first->height, 800);
  // A rotated page is shown upright on both halves.
  EXPECT_DOUBLE_EQ(turned->width, 1600);
  EXPECT_DOUBLE_EQ(turned->height, 600);
  auto third = (*alt)->ParsePage(2);
  ASSERT_TRUE(third.has_value());
  EXPECT_DOUBLE_EQ(third->width, 800);
}

}  // namespace
}  // namespace velmdoc::engine
