#include "engine/typeset.h"

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>

#include "engine/layout.h"
#include "engine/source_document.h"
#include "pdf_fixtures.h"
#include "support/temp_dir.h"

namespace velmdoc::engine {
namespace {

using velmdoc::testing::TempDir;

struct EmbeddedFont {
  std::string name;
  std::size_t program_bytes = 0;
};

std::vector<EmbeddedFont> EmbeddedFonts(const std::string& path) {
  QPDF pdf;
  pdf.processFile(path.c_str());
  std::vector<EmbeddedFont> out;
  for (QPDFObjectHandle o : pdf.getAllObjects()) {
    if (!o.isDictionary() || !o.getKey("/Type").isNameAndEquals("/FontDescriptor")) continue;
    for (const char* key : {"/FontFile", "/FontFile2", "/FontFile3"}) {
      QPDFObjectHandle file = o.getKey(key);
      if (!file.isStream()) continue;
      out.push_back({o.getKey("/FontName").unparse(), file.getRawStreamData()->getSize()});
    }
  }
  return out;
}

// Mixed Chinese and Latin text on several pages is embedded as one font holding only the
// characters drawn, and extracts back to the same text.
TEST(TypesetTest, TheTranslationFontIsOneSmallSubsetOfWhatWasDrawn) {
  TempDir dir;
  const std::string texts[] = {"倜戎汛荃 model [7,8] (x).", "鑷媊刐锸 2. Evanescent vs.",
                               "嶌廕倜戎 — 100%"};
  std::string all;
  for (const std::string& t : texts) all += t;
  auto ts = Typesetter::Create(dir.Join("out.pdf"), "zh-CN", "", all);
  ASSERT_TRUE(ts.has_value()) << ts.error().text();
  for (const std::string& t : texts) {
    (*ts)->AddPage(300, 200, {{{20, 20, 280, 60}, 12, 0, t, {}}});
  }
  ASSERT_TRUE((*ts)->Finish().has_value());
  std::vector<EmbeddedFont> fonts = EmbeddedFonts(dir.Join("out.pdf"));
  ASSERT_EQ(fonts.size(), 1u);
  EXPECT_LT(fonts[0].program_bytes, 40'000u) << fonts[0].name;
  std::string text = testing::PopplerText(dir.Join("out.pdf"), 0);
  EXPECT_EQ(text, "倜戎汛荃model[7,8](x).");
}

// A translation that fits its block's width keeps the source size, even in a block of one line
// whose box is only as tall as its glyphs; one that cannot fit shrinks, but not below 60%.
TEST(TypesetTest, TextShrinksOnlyWhenItDoesNotFitAndNotBelowTheFloor) {
  struct Case {
    std::string text;
    double min_size, max_size;
  };
  const Case cases[] = {
      {"倜戎汛荃 model", 9.99, 10.01},
      {"倜戎汛荃鑷媊刐锸嶌廕倜戎汛荃鑷媊刐锸嶌廕倜戎汛荃鑷媊刐锸嶌廕倜戎汛", 5.99, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    auto ts = Typesetter::Create(dir.Join("out.pdf"), "zh-CN", "", c.text);
    ASSERT_TRUE(ts.has_value()) << ts.error().text();
    (*ts)->AddPage(300, 200, {{{20, 20, 280, 29}, 10, 0, c.text, {}}});
    ASSERT_TRUE((*ts)->Finish().has_value());
    auto doc = SourceDocument::Open(dir.Join("out.pdf"));
    ASSERT_TRUE(doc.has_value());
    auto page = (*doc)->ParsePage(0);
    ASSERT_TRUE(page.has_value());
    ASSERT_FALSE(page->glyphs.empty());
    for (const Glyph& g : page->glyphs) {
      EXPECT_GE(g.size, c.min_size);
      EXPECT_LE(g.size, c.max_size);
    }
  }
}

// The smallest and largest size of the glyphs on the first page of `path`.
std::pair<double, double> SizeRange(const std::string& path) {
  auto doc = SourceDocument::Open(path);
  EXPECT_TRUE(doc.has_value());
  if (!doc) return {};
  auto page = (*doc)->ParsePage(0);
  EXPECT_TRUE(page.has_value());
  if (!page || page->glyphs.empty()) return {0, 0};
  std::pair<double, double> out{1e9, 0};
  for (const Glyph& g : page->glyphs) {
    out.first = std::min(out.first, g.size);
    out.second = std::max(out.second, g.size);
  }
  return out;
}

// A paragraph whose translation is longer than its source, directly above another block: it
// shrinks, not below 60%, then grows only down to that block; where even that is too small it
// is left out for the caller to keep the source. No drawn box ever reaches the block below.
TEST(TypesetTest, GrowingTextStopsAtTheBlockBelow) {
  struct Case {
    std::string name;
    double gap;       // from the paragraph's last line to the next block
    int repeat;       // how many times the long translation is repeated
    double min, max;  // the sizes drawn (source size 10); 0, 0: not drawn
    bool grows;       // drawn below the paragraph's own box
  };
  const Case cases[] = {
      {"shrinks within its own room", 2, 1, 6, 9.99, false},
      {"room below", 120, 4, 5.99, 6.01, true},
      {"too little room below", 14, 4, 0, 0, false},
      {"no room", 2, 16, 0, 0, false},
  };
  const std::string para = testing::Words(20, 5);
  const std::string translation =
      "倜戎汛荃鑷媊刐锸嶌廕倜戎汛荃鑷媊刐锸嶌廕倜戎汛荃鑷媊刐锸嶌廕倜戎汛荃鑷媊刐锸嶌廕倜戎汛荃鑷媊"
      "刐锸嶌廕"
      "倜戎汛荃鑷媊刐锸嶌廕倜戎汛荃鑷媊刐锸嶌廕倜戎汛荃鑷媊刐锸嶌廕倜戎汛荃鑷媊刐锸嶌廕倜戎汛荃鑷媊"
      "刐锸嶌廕";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Two lines of 10pt text, then the next paragraph `gap` below the last line.
    testing::WriteCairoPDF(
        dir.Join("src.pdf"),
        {{595,
          842,
          {{60, 100, para, 10, 460}, {60, 100 + 24 + c.gap, testing::Words(30, 6), 10, 460}}}});
    auto doc = SourceDocument::Open(dir.Join("src.pdf"));
    ASSERT_TRUE(doc.has_value());
    auto page = (*doc)->ParsePage(0);
    ASSERT_TRUE(page.has_value());
    PageLayout layout = AnalyzeLayout(*page);
    ASSERT_EQ(layout.blocks.size(), 2u);
    const Rect next = layout.blocks[1].box;
    ASSERT_EQ(layout.blocks[0].lines.size(), 2u);
    std::string text;
    for (int i = 0; i < c.repeat; ++i) text += translation;
    PlacedText block{layout.blocks[0].box, 10, 0, text, {}, GrowLimit(*page, layout, 0)};
    EXPECT_NEAR(block.grow_limit, next.y0, 0.01);
    auto ts = Typesetter::Create(dir.Join("out.pdf"), "zh-CN", "", text);
    ASSERT_TRUE(ts.has_value()) << ts.error().text();
    Typesetter::PageResult result = (*ts)->AddPage(595, 842, {block});
    ASSERT_TRUE((*ts)->Finish().has_value());
    for (const Rect& r : result.drawn) {
      EXPECT_FALSE(r.Intersects(next)) << r.y1 << " reaches " << next.y0;
    }
    if (c.max == 0) {
      EXPECT_EQ(result.unfit, std::vector<int>{0});
      EXPECT_TRUE(result.drawn.empty());
      continue;
    }
    EXPECT_TRUE(result.unfit.empty());
    ASSERT_EQ(result.drawn.size(), 1u);
    EXPECT_EQ(result.drawn[0].y1 > block.box.y1 + 0.5 + 0.6 * 10, c.grows) << result.drawn[0].y1;
    auto [min, max] = SizeRange(dir.Join("out.pdf"));
    EXPECT_GE(min, c.min);
    EXPECT_LE(max, c.max);
  }
}

}  // namespace
}  // namespace velmdoc::engine
