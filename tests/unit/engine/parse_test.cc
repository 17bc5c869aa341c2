#include <gtest/gtest.h>

#include <cmath>
#include <qpdf/QPDF.hh>

#include "engine/errors.h"
#include "engine/font_metrics.h"
#include "engine/source_document.h"
#include "pdf_fixtures.h"
#include "support/temp_dir.h"

namespace velmdoc::engine {
namespace {

using velmdoc::testing::TempDir;
using velmdoc::testing::WriteAll;

std::string JoinedText(const PageModel& page) {
  std::string out;
  for (const Glyph& g : page.glyphs) out += g.text;
  return out;
}

PageModel ParseOnly(const std::string& path, int index = 0) {
  auto doc = SourceDocument::Open(path);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().text());
  if (!doc) return {};
  auto page = (*doc)->ParsePage(index);
  EXPECT_TRUE(page.has_value());
  return page ? *page : PageModel{};
}

TEST(ParseTest, CairoTextGetsTextBoxesFontAndColour) {
  TempDir dir;
  std::string path = dir.Join("a.pdf");
  testing::WriteCairoPDF(path, {{595, 842, {{72, 100, "Hello World", 12}}}});
  PageModel page = ParseOnly(path);
  std::string text = JoinedText(page);
  EXPECT_EQ(text, "HelloWorld");
  EXPECT_EQ(page.unmatched_chars, 0);
  EXPECT_DOUBLE_EQ(page.width, 595);
  ASSERT_FALSE(page.glyphs.empty());
  const Glyph& h = page.glyphs.front();
  EXPECT_NEAR(h.box.x0, 72, 2);
  EXPECT_GT(h.baseline, 100);
  EXPECT_LT(h.baseline, 116);
  EXPECT_NEAR(h.size, 12, 0.5);
  EXPECT_NE(h.font.find("DejaVu"), std::string::npos);
  EXPECT_TRUE(h.upright);
}

// Text at user-space (100, 700) with a crop box offset and every page rotation: our display
// coordinates must agree with the extractor's, or characters would go unmatched.
TEST(ParseTest, RotationAndCropBoxMapToDisplaySpace) {
  struct Case {
    int rotate;
    std::string crop;
    double want_x, want_y;  // display position of the text origin
    double width;
  };
  const Case cases[] = {
      {0, "", 100, 92, 612},    {0, "50 40 562 752", 50, 52, 512},    {90, "", 700, 100, 792},
      {180, "", 512, 700, 612}, {270, "50 40 562 752", 52, 462, 712},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotate);
    TempDir dir;
    std::string path = dir.Join("r.pdf");
    testing::RawPage raw{"BT /F1 10 Tf 100 700 Td (abc XYZ) Tj ET", "0 0 612 792", c.crop,
                         c.rotate};
    WriteAll(path, testing::RawPDF({raw}));
    PageModel page = ParseOnly(path);
    EXPECT_EQ(JoinedText(page), "abcXYZ");
    EXPECT_EQ(page.unmatched_chars, 0);
    EXPECT_DOUBLE_EQ(page.width, c.width);
    ASSERT_EQ(page.glyphs.size(), 7u);
    const Glyph& a = page.glyphs[0];
    Point origin = page.user_to_display.Apply({100, 700});
    EXPECT_NEAR(origin.x, c.want_x, 0.01);
    EXPECT_NEAR(origin.y, c.want_y, 0.01);
    EXPECT_EQ(a.upright, c.rotate == 0);
  }
}

TEST(ParseTest, EachGlyphKnowsItsOperatorElementAndBytes) {
  TempDir dir;
  std::string path = dir.Join("t.pdf");
  // One TJ draws a whole table row; a Type3 font draws the second line.
  std::string content =
      "BT /F1 10 Tf 72 700 Td [(Name) -3000 (Value)] TJ ET\n"
      "BT /F3 12 Tf 72 650 Td (abc) Tj ET";
  WriteAll(path, testing::RawPDF({{content}}));
  PageModel page = ParseOnly(path);
  ASSERT_EQ(page.glyphs.size(), 12u);
  EXPECT_EQ(JoinedText(page), "NameValueabc");
  EXPECT_EQ(page.unmatched_chars, 0);
  const Glyph& v = page.glyphs[4];
  EXPECT_EQ(v.text, "V");
  EXPECT_EQ(v.src.element, 2);
  EXPECT_EQ(v.src.byte_start, 0);
  EXPECT_EQ(v.src.op, page.glyphs[0].src.op);
  // "Name" is 4 x 6 points wide, then the -3000 gap moves 30 points.
  EXPECT_NEAR(v.box.x0, 72 + 24 + 30, 0.01);
  const Glyph& b = page.glyphs[10];
  EXPECT_EQ(b.text, "b");
  EXPECT_NE(b.src.op, v.src.op);
  EXPECT_EQ(b.src.byte_start, 1);
  EXPECT_NEAR(b.box.x0, 72 + 12, 0.01);
}

// Pages whose fonts all have ToUnicode maps are read without the extractor: the text must be
// what the extractor sees, duplicates and off-page text included; a page with one font without a
// map falls back to the extractor.
TEST(ParseTest, OwnTextAgreesWithTheExtractor) {
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "BT /F4 10 Tf 72 700 Td (Plain words) Tj ET", "Plainwords"},
      {"fake bold", "BT /F4 10 Tf 72 700 Td (bold) Tj ET BT /F4 10 Tf 72.3 700.2 Td (bold) Tj ET",
       "bold"},
      {"off the page", "BT /F4 10 Tf -200 700 Td (gone) Tj 272 0 Td (kept) Tj ET", "kept"},
      {"one font without a map", "BT /F4 10 Tf 72 700 Td (own) Tj /F1 10 Tf ( courier) Tj ET",
       "owncourier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.Join("u.pdf");
    WriteAll(path, testing::RawPDF({{c.content}}));
    PageModel page = ParseOnly(path);
    EXPECT_EQ(JoinedText(page), c.want);
    EXPECT_EQ(JoinedText(page), testing::PopplerText(path, 0));
    EXPECT_EQ(page.unmatched_chars, 0);
  }
}

TEST(ParseTest, ToUnicodeMapsGiveTextPerCode) {
  struct Case {
    std::string name;
    std::string cmap;
    int code;
    std::string want;
  };
  const Case cases[] = {
      {"bfchar", "2 beginbfchar <01> <0041> <02> <00660069> endbfchar", 2, "fi"},
      {"bfrange counts up", "1 beginbfrange <10> <20> <0061> endbfrange", 0x12, "c"},
      {"bfrange array", "1 beginbfrange <05> <06> [<0078> <03B1>] endbfrange", 6, "\u03b1"},
      {"two-byte code", "1 beginbfchar <0102> <4E2D> endbfchar", 0x0102, "\u4e2d"},
      {"surrogate pair", "1 beginbfchar <07> <D835DC00> endbfchar", 7, "\U0001D400"},
      {"ligature as letters", "1 beginbfchar <08> <FB03> endbfchar", 8, "ffi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QPDF pdf;
    pdf.emptyPDF();
    QPDFObjectHandle font = QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 >>");
    font.replaceKey("/ToUnicode",
                    QPDFObjectHandle::newStream(&pdf, "begincmap " + c.cmap + " endcmap"));
    FontMetrics m = LoadFontMetrics(font);
    EXPECT_TRUE(m.has_unicode);
    auto it = m.unicode.find(c.code);
    ASSERT_NE(it, m.unicode.end());
    EXPECT_EQ(it->second, c.want);
  }
}

TEST(ParseTest, UnreadableInputsGiveTheirOwnErrors) {
  TempDir dir;
  std::string good = testing::RawPDF({{"BT /F1 10 Tf 72 700 Td (x) Tj ET"}});
  struct Case {
    std::string name;
    std::string data;
    const core::ErrorKind* kind;
  };
  std::string no_pages = good;
  no_pages.replace(no_pages.find("/Count 1"), 8, "/Count 0");
  no_pages.replace(no_pages.find("/Kids [5 0 R ]"), 14, "/Kids []      ");
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 3), &kErrDamaged},
      {"not a pdf", "hello, this is text", &kErrDamaged},
      {"no pages", no_pages, &kErrNoPages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join(c.name + ".pdf");
    WriteAll(path, c.data);
    auto doc = SourceDocument::Open(path);
    ASSERT_FALSE(doc.has_value());
    EXPECT_TRUE(doc.error().Is(*c.kind)) << doc.error().text();
  }
}

}  // namespace
}  // namespace velmdoc::engine
