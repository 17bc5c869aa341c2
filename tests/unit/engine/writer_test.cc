#include "engine/writer.h"

#include <gtest/gtest.h>

#include <map>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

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

// Text a form draws is found where the form's matrix and the page's put it; removing it from one
// use leaves the form's other uses, on the same page and on another, as they were.
TEST(WriterTest, TextInFormsIsFoundAndRemovedFromOneUseOnly) {
  const std::string draws_twice =
      "q 1 0 0 1 0 500 cm /Fm1 Do Q BT /F1 10 Tf 72 300 Td (page) Tj ET "
      "q 1 0 0 1 0 100 cm /Fm1 Do Q";
  TempDir dir;
  WriteAll(dir.Join("in.pdf"), testing::RawPDF({{draws_twice}, {"/Fm1 Do"}}));
  auto doc = SourceDocument::Open(dir.Join("in.pdf"));
  ASSERT_TRUE(doc.has_value());
  auto page = (*doc)->ParsePage(0);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->form_uses.size(), 2u);
  std::map<int, std::string> text_by_use;
  PageEdit edit;
  for (const Glyph& g : page->glyphs) {
    text_by_use[g.src.form] += g.text;
    if (g.src.form == 0) {
      // Form space (100, 50), moved up by 500: display y = 792 - 550 at the baseline.
      EXPECT_GE(g.box.x0, 100 - 0.01);
      EXPECT_NEAR(g.baseline, 792 - 550, 0.01);
      edit.remove.push_back(g.src);
    }
  }
  EXPECT_EQ(text_by_use[-1], "page");
  EXPECT_EQ(text_by_use[0], "formtext");
  EXPECT_EQ(text_by_use[1], "formtext");
  {
    TranslatedWriter writer((*doc)->qpdf());
    ASSERT_TRUE(writer.EditPage(*page, edit).has_value());
    ASSERT_TRUE(writer.Write(dir.Join("out.pdf")).has_value());
  }
  EXPECT_EQ(testing::PopplerText(dir.Join("out.pdf"), 0), "pageformtext");
  EXPECT_EQ(testing::PopplerText(dir.Join("out.pdf"), 1), "formtext");
  PageModel after = Parse(dir.Join("out.pdf"));
  ASSERT_EQ(after.form_uses.size(), 1u);
  for (const Glyph& g : after.glyphs) {
    if (g.src.form == 0) EXPECT_NEAR(g.baseline, 792 - 150, 0.01);
  }
}

// A form inside a form: its text is found through both matrices; removing it from one nested use
// and moving an inline formula of the outer form rewrites copies on that path, while the other
// nested use and the page that shares the forms keep them as they were.
TEST(WriterTest, NestedFormsAreRewrittenOnlyAlongTheEditedPath) {
  TempDir dir;
  WriteAll(dir.Join("in.pdf"), testing::RawPDF({{"/Fm2 Do"}, {"/Fm2 Do"}}));
  auto doc = SourceDocument::Open(dir.Join("in.pdf"));
  ASSERT_TRUE(doc.has_value());
  auto page = (*doc)->ParsePage(0);
  ASSERT_TRUE(page.has_value());
  // The outer form, then /Fm1 drawn inside it twice.
  ASSERT_EQ(page->form_uses.size(), 3u);
  EXPECT_EQ(page->form_uses[1].parent, 0);
  EXPECT_EQ(page->form_uses[2].parent, 0);
  std::map<int, std::string> text_by_use;
  std::map<int, double> baseline_by_use;
  PageEdit edit;
  Point formula_to;
  for (std::size_t k = 0; k < page->glyphs.size(); ++k) {
    const Glyph& g = page->glyphs[k];
    if (g.src.form == 1) edit.remove.push_back(g.src);
    if (g.text.empty() || g.text == " ") continue;
    text_by_use[g.src.form] += g.text;
    baseline_by_use[g.src.form] = g.baseline;
    if (g.font == "CMMI10") {
      edit.remove.push_back(g.src);
      formula_to = {g.box.x0 - 200, g.box.y0 + 30};
      edit.moves.push_back({g.box, formula_to, {static_cast<int>(k)}});
    }
  }
  EXPECT_EQ(text_by_use[0], "outerx");
  EXPECT_EQ(text_by_use[1], "formtext");
  EXPECT_EQ(text_by_use[2], "formtext");
  // (100, 50) in /Fm1, up by 200 inside /Fm2 and by 100 with its matrix.
  EXPECT_NEAR(baseline_by_use[0], 792 - 100, 0.01);
  EXPECT_NEAR(baseline_by_use[1], 792 - 350, 0.01);
  EXPECT_NEAR(baseline_by_use[2], 792 - 150, 0.01);
  ASSERT_EQ(edit.moves.size(), 1u);
  {
    TranslatedWriter writer((*doc)->qpdf());
    ASSERT_TRUE(writer.EditPage(*page, edit).has_value());
    ASSERT_TRUE(writer.Write(dir.Join("out.pdf")).has_value());
  }
  // The copy of the outer form and the nested use left in it, then the formula's own copy.
  PageModel after = Parse(dir.Join("out.pdf"));
  text_by_use.clear();
  baseline_by_use.clear();
  for (const Glyph& g : after.glyphs) {
    if (g.text.empty() || g.text == " ") continue;
    text_by_use[g.src.form] += g.text;
    baseline_by_use[g.src.form] = g.baseline;
    if (g.font == "CMMI10") {
      EXPECT_NEAR(g.box.x0, formula_to.x, 0.01);
      EXPECT_NEAR(g.box.y0, formula_to.y, 0.01);
    }
  }
  EXPECT_EQ(text_by_use, (std::map<int, std::string>{{0, "outer"}, {1, "formtext"}, {2, "x"}}));
  EXPECT_NEAR(baseline_by_use[0], 792 - 100, 0.01);
  EXPECT_NEAR(baseline_by_use[1], 792 - 150, 0.01);
  EXPECT_EQ(testing::PopplerText(dir.Join("out.pdf"), 1),
            testing::PopplerText(dir.Join("in.pdf"), 1));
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

// Two pages (the second turned), a link on the first to the second and an outline entry for the
// second: what the bilingual document must carry over.
std::string LinkedSource(const std::string& dir) {
  std::string raw =
      testing::RawPDF({{"BT /F1 10 Tf 72 700 Td (left) Tj ET", "0 0 600 800"},
                       {"BT /F1 10 Tf 72 700 Td (two) Tj ET", "0 0 600 800", "", 90}});
  QPDF pdf;
  pdf.processMemoryFile("linked", raw.data(), raw.size());
  std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
  QPDFObjectHandle second = pages[1].getObjectHandle();
  QPDFObjectHandle item = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Title (Two) >>"));
  item.replaceKey("/Dest",
                  QPDFObjectHandle::newArray(
                      {second, QPDFObjectHandle::newName("/XYZ"), QPDFObjectHandle::newReal(72, 0),
                       QPDFObjectHandle::newReal(700, 0), QPDFObjectHandle::newNull()}));
  QPDFObjectHandle outlines =
      pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines /Count 1 >>"));
  outlines.replaceKey("/First", item);
  outlines.replaceKey("/Last", item);
  item.replaceKey("/Parent", outlines);
  pdf.getRoot().replaceKey("/Outlines", outlines);
  QPDFObjectHandle link = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Annot /Subtype /Link /Rect [70 690 120 712] /Border [0 0 0] >>"));
  link.replaceKey("/Dest", QPDFObjectHandle::newArray({second, QPDFObjectHandle::newName("/Fit")}));
  pages[0].getObjectHandle().replaceKey("/Annots", QPDFObjectHandle::newArray({link}));
  std::string path = dir + "/linked.pdf";
  QPDFWriter w(pdf, path.c_str());
  w.write();
  return path;
}

// The bilingual document: the original and the translated page side by side (or one after the
// other), fonts written once, links on both halves and the outline on the new pages.
TEST(WriterTest, BilingualPagesKeepLinksOutlineAndSharedFonts) {
  struct Case {
    BilingualLayout layout;
    int pages;
    double first_width, turned_width, turned_height;
    int outline_page;  // the page the outline entry leads to
  };
  const Case cases[] = {{BilingualLayout::kSideBySide, 2, 1200, 1600, 600, 1},
                        {BilingualLayout::kAlternating, 4, 600, 800, 600, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pages);
    TempDir dir;
    std::string source = LinkedSource(dir.path());
    {
      auto doc = SourceDocument::Open(source);
      ASSERT_TRUE(doc.has_value());
      auto page = (*doc)->ParsePage(0);
      ASSERT_TRUE(page.has_value());
      PageEdit edit;
      edit.remove.push_back(page->glyphs.front().src);  // the "l" of "left"
      TranslatedWriter writer((*doc)->qpdf());
      ASSERT_TRUE(writer.EditPage(*page, edit).has_value());
      ASSERT_TRUE(writer.Write(dir.Join("translated.pdf")).has_value());
      ASSERT_TRUE(writer.WriteBilingual(c.layout, dir.Join("bilingual.pdf")).has_value());
    }
    auto bi = SourceDocument::Open(dir.Join("bilingual.pdf"));
    ASSERT_TRUE(bi.has_value());
    ASSERT_EQ((*bi)->page_count(), c.pages);
    auto first = (*bi)->ParsePage(0);
    auto turned = (*bi)->ParsePage(c.pages / 2);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(turned.has_value());
    EXPECT_DOUBLE_EQ(first->width, c.first_width);
    EXPECT_DOUBLE_EQ(turned->width, c.turned_width);  // a turned page shows upright
    EXPECT_DOUBLE_EQ(turned->height, c.turned_height);
    std::string text;
    for (int i = 0; i < c.pages / 2; ++i)
      text += testing::PopplerText(dir.Join("bilingual.pdf"), i);
    EXPECT_EQ(text, "lefteft");

    QPDF& pdf = (*bi)->qpdf();
    int fonts = 0;
    for (QPDFObjectHandle o : pdf.getAllObjects()) {
      if (o.isDictionary() && o.getKey("/Type").isNameAndEquals("/Font")) ++fonts;
    }
    EXPECT_EQ(fonts, 5);  // Courier twice (with and without a map), CMMI10, txex, Type3: once each
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    std::vector<double> link_x;
    for (int i = 0; i < (c.layout == BilingualLayout::kSideBySide ? 1 : 2); ++i) {
      QPDFObjectHandle annots = pages[i].getObjectHandle().getKey("/Annots");
      ASSERT_TRUE(annots.isArray());
      for (int k = 0; k < annots.getArrayNItems(); ++k) {
        QPDFObjectHandle a = annots.getArrayItem(k);
        link_x.push_back(a.getKey("/Rect").getArrayItem(0).getNumericValue());
        EXPECT_EQ(a.getKey("/Dest").getArrayItem(0).getObjGen(),
                  pages[c.pages / 2].getObjectHandle().getObjGen());
      }
    }
    std::vector<double> want_x = c.layout == BilingualLayout::kSideBySide
                                     ? std::vector<double>{70, 670}
                                     : std::vector<double>{70, 70};
    EXPECT_EQ(link_x, want_x);
    QPDFObjectHandle dest = pdf.getRoot().getKey("/Outlines").getKey("/First").getKey("/Dest");
    EXPECT_EQ(dest.getArrayItem(0).getObjGen(),
              pages[c.outline_page].getObjectHandle().getObjGen());
  }
}

}  // namespace
}  // namespace velmdoc::engine
