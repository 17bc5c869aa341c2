#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <qpdf/QPDF.hh>

#include "engine/errors.h"
#include "engine/font_metrics.h"
#include "engine/layout.h"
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

// The clear-text part of a TeX text font's Type 1 program: its own encoding, with ligatures and
// names the standard encodings do not have; the encrypted part is never read for text.
std::string TeXType1Program() {
  std::string clear =
      "%!PS-AdobeFont-1.0: CMR10 003.002\n/FontName /CMR10 def\n/Encoding 256 array\n"
      "0 1 255 {1 index exch /.notdef put} for\n"
      "dup 11 /ff put\ndup 14 /ffi put\ndup 16 /dotlessi put\ndup 34 /quotedblright put\n"
      "dup 123 /endash put\n";
  for (char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) {
    clear += "dup " + std::to_string(c) + " /" + std::string(1, c) + " put\n";
  }
  clear += "readonly def\ncurrentfile eexec\n";
  std::string secret = "\x8f\x01\x7e\x22\xd0\x99\x10\x42";
  return testing::StreamObject("/Length1 " + std::to_string(clear.size()) + " /Length2 " +
                                   std::to_string(secret.size()) + " /Length3 0",
                               clear + secret);
}

// Simple fonts without ToUnicode maps are read through their encodings, as the extractor reads
// them: an embedded Type 1 program's own encoding with /Differences on top, a standard font with
// WinAnsi and /Differences (no /Widths: the standard metrics), and a Type3 font's names.
TEST(ParseTest, FontsWithoutMapsReadLikeTheExtractor) {
  std::string widths;
  for (int c = 0; c < 256; ++c) widths += "500 ";
  std::string pdf = testing::OnePagePDF(
      "/F1 5 0 R /F2 8 0 R /F3 9 0 R",
      // TeX fonts have no space glyph: words are set apart by TJ offsets.
      "BT /F1 10 Tf 72 700 Td [(E\\016cient)-333(e\\013ect)-333(of)-333(\\020t\\001)-333(\"q\")"
      "-333({)] TJ ET\n"
      "BT /F2 10 Tf 72 680 Td (\\223Stra\\310e\\224 costs \\200 5) Tj ET\n"
      "BT /F3 10 Tf 72 660 Td (ab) Tj ET",
      {"<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+CMR10 /FirstChar 0 /LastChar 255"
       " /Widths [" +
           widths +
           "] /FontDescriptor 6 0 R"
           " /Encoding << /Type /Encoding /Differences [1 /alpha] >> >>",
       "<< /Type /FontDescriptor /FontName /ABCDEF+CMR10 /Flags 4 /FontBBox [0 -250 1000 750]"
       " /ItalicAngle 0 /Ascent 750 /Descent -250 /CapHeight 700 /StemV 80 /FontFile 7 0 R >>",
       TeXType1Program(),
       "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding << /BaseEncoding"
       " /WinAnsiEncoding /Differences [200 /germandbls] >> >>",
       "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 750 750] /FontMatrix [0.001 0 0 0.001 0 0]"
       " /CharProcs << /a 10 0 R /b 10 0 R >> /Encoding << /Type /Encoding /Differences"
       " [97 /a /b] >> /FirstChar 97 /LastChar 98 /Widths [1000 1000] /Resources << >> >>",
       testing::StreamObject("", "1000 0 0 0 750 750 d1 0 0 750 750 re f")});
  TempDir dir;
  std::string path = dir.Join("fonts.pdf");
  WriteAll(path, pdf);
  PageModel page = ParseOnly(path);
  EXPECT_FALSE(page.extractor_text);
  EXPECT_EQ(JoinedText(page),
            "Efficienteffectof\u0131t\u03b1\u201dq\u201d\u2013"
            "\u201cStra\u00dfe\u201dcosts\u20ac5ab");
  EXPECT_EQ(JoinedText(page), testing::PopplerText(path, 0));
}

// Helvetica named without /Widths: its own advances put the words where the extractor sees them,
// so lines keep their spaces (guessed advances of half an em ran the words together).
TEST(ParseTest, StandardFontWithoutWidthsKeepsWordGaps) {
  TempDir dir;
  std::string path = dir.Join("helvetica.pdf");
  WriteAll(path, testing::HelveticaPDF());
  PageModel page = ParseOnly(path);
  EXPECT_FALSE(page.extractor_text);
  PageLayout layout = AnalyzeLayout(page);
  std::string text;
  for (const Block& block : layout.blocks) text += BlockText(page, block) + "|";
  EXPECT_NE(text.find("The convergence rate is quadratic"), std::string::npos) << text;
  EXPECT_NE(text.find("Kerned words stay apart"), std::string::npos) << text;
  // "Wi": W is 0.944 em and i 0.222 em of Helvetica at 10 points.
  auto w = std::find_if(page.glyphs.begin(), page.glyphs.end(),
                        [](const Glyph& g) { return g.text == "W"; });
  ASSERT_NE(w, page.glyphs.end());
  EXPECT_NEAR(w->box.Width(), 9.44, 0.01);
  EXPECT_NEAR((w + 1)->box.x0 - w->box.x0, 9.44, 0.01);
  EXPECT_NEAR((w + 1)->box.Width(), 2.22, 0.01);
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
