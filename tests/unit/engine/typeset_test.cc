#include "engine/typeset.h"

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>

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

}  // namespace
}  // namespace velmdoc::engine
