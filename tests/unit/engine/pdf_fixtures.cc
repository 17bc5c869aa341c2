/*
 * Builds PDF inputs for the engine's parser tests and reads their text back through poppler for
 * comparison. WriteCairoPDF renders real text through pango and cairo into a file. RawPDF,
 * OnePagePDF and HelveticaPDF instead assemble PDF source by hand as numbered objects, and
 * PdfFromObjects serialises them with a byte-offset cross-reference table. PopplerText strips
 * spaces and newlines so its result can be compared with joined glyph text. Words gives a
 * repeatable word list for a seed.
 */
#include "pdf_fixtures.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <poppler.h>

#include <cstdio>

namespace velmdoc::engine::testing {

void WriteCairoPDF(const std::string& path, const std::vector<FixturePage>& pages) {
  // The surface starts at the first page's size, or 595 by 842 points with no pages; each page
  // then sets its own size before anything is drawn on it.
  double w = pages.empty() ? 595 : pages[0].width, h = pages.empty() ? 842 : pages[0].height;
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), w, h);
  cairo_t* cr = cairo_create(surface);
  for (const FixturePage& page : pages) {
    cairo_pdf_surface_set_size(surface, page.width, page.height);
    for (const TextItem& item : page.items) {
      PangoLayout* layout = pango_cairo_create_layout(cr);
      PangoFontDescription* desc = pango_font_description_from_string(item.family.c_str());
      // Absolute size is in Pango units, so an item of size 12 becomes 12 * PANGO_SCALE and is
      // drawn 12 points high in device space.
      pango_font_description_set_absolute_size(desc, item.size * PANGO_SCALE);
      pango_layout_set_font_description(layout, desc);
      // A positive width wraps the text by words and justifies it into a paragraph; zero or less
      // keeps one unwrapped line.
      if (item.width > 0) {
        pango_layout_set_width(layout, static_cast<int>(item.width * PANGO_SCALE));
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
        pango_layout_set_justify(layout, true);
      }
      pango_layout_set_text(layout, item.text.c_str(), -1);
      // The current point becomes the layout's top-left corner, not its baseline, so a 12-point
      // item at y 100 has its baseline somewhat below 100.
      cairo_move_to(cr, item.x, item.y);
      pango_cairo_show_layout(cr, layout);
      pango_font_description_free(desc);
      g_object_unref(layout);
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing the surface writes the PDF out to the file before the surface is released.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

namespace {

std::string Type3Font() {
  return "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 750 750] /FontMatrix [0.001 0 0 0.001 0 0]"
         " /CharProcs << /a 20 0 R /b 20 0 R /c 20 0 R >> /Encoding << /Type /Encoding"
         " /Differences [97 /a /b /c] >> /FirstChar 97 /LastChar 99 /Widths [1000 1000 1000]"
         " /Resources << >> >>";
}

}  // namespace

std::string RawPDF(const std::vector<RawPage>& pages) {
  // The slot index is the object number: 1 catalog, 2 page tree, 3 and 4 fonts, 19 to 25 fonts,
  // forms and a map, pages from 5 up; slot 0 is never written.
  std::vector<std::string> objects(26);
  objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  std::string widths;
  // Each of the 95 codes 32 to 126 gets 600 units, so at 10 points every character advances 6
  // points.
  for (int c = 32; c <= 126; ++c) widths += "600 ";
  objects[3] =
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /FirstChar 32 /LastChar 126"
      " /Widths [" +
      widths + "] /Encoding /WinAnsiEncoding >>";
  objects[4] = Type3Font();
  // A TeX math italic font (not embedded; the widths are all the writer needs).
  std::string half;
  for (int c = 32; c <= 126; ++c) half += "500 ";
  objects[19] =
      "<< /Type /Font /Subtype /Type1 /BaseFont /CMMI10 /FirstChar 32 /LastChar 126"
      " /Widths [" +
      half + "] >>";
  // The extension font of a TeX family whose name says nothing about mathematics.
  objects[24] =
      "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+txex /FirstChar 32 /LastChar 126"
      " /Widths [" +
      half + "] >>";
  // d1 declares a 1000-unit advance and a 0 0 750 750 box, then fills that box.
  std::string glyph = "1000 0 0 0 750 750 d1 0 0 750 750 re f";
  objects[20] =
      "<< /Length " + std::to_string(glyph.size()) + " >>\nstream\n" + glyph + "\nendstream";
  // A form with its own resources and matrix: "form text" at (100, 50) of the form's space.
  std::string form = "BT /F1 10 Tf 0 0 Td (form text) Tj ET";
  // The matrix shifts form space by (100, 50), so "form text" at the form origin lands at user
  // (100, 50) when the page draws /Fm1 directly.
  objects[21] =
      "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Matrix [1 0 0 1 100 50]"
      " /Resources << /Font << /F1 3 0 R >> >> /Length " +
      std::to_string(form.size()) + " >>\nstream\n" + form + "\nendstream";
  // A form drawing its own text, an inline formula and /Fm1 twice: at (0, 200) and (0, 0) of
  // its space, which its matrix moves up by 100.
  std::string outer =
      "BT /F1 10 Tf 300 0 Td (outer) Tj /F2 10 Tf (x) Tj ET q 1 0 0 1 0 200 cm /Fm1 Do Q /Fm1 Do";
  // Drawn by a page without its own transform, this form puts the first /Fm1 text at (100, 350)
  // and the second at (100, 150), since 200 plus 50 plus 100 and 50 plus 100.
  objects[25] =
      "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Matrix [1 0 0 1 0 100]"
      " /Resources << /Font << /F1 3 0 R /F2 19 0 R >> /XObject << /Fm1 21 0 R >> >> /Length " +
      std::to_string(outer.size()) + " >>\nstream\n" + outer + "\nendstream";
  // Courier again, with a ToUnicode map that says what its codes mean.
  objects[22] =
      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /FirstChar 32 /LastChar 126"
      " /Widths [" +
      widths + "] /Encoding /WinAnsiEncoding /ToUnicode 23 0 R >>";
  // One range maps codes 0x20 to 0x7E onto U+0020 to U+007E, so each code reads as its ASCII
  // character.
  std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 begincodespacerange <00> "
      "<FF> endcodespacerange 1 beginbfrange <20> <7E> <0020> endbfrange endcmap end end";
  objects[23] =
      "<< /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap + "\nendstream";
  std::string kids;
  int next = 5;
  std::vector<std::pair<int, std::string>> page_objects;
  for (const RawPage& p : pages) {
    // Each page takes two numbers, page then content: 5 and 6, 7 and 8, up to 17 and 18.
    int page_id = next++, content_id = next++;
    // Once a content number would reach 19, where the fixed objects begin, the loop stops, so at
    // most seven pages enter /Kids.
    if (content_id >= 19) break;
    kids += std::to_string(page_id) + " 0 R ";
    std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [" + p.media_box + "]";
    if (!p.crop_box.empty()) page += " /CropBox [" + p.crop_box + "]";
    if (p.rotate != 0) page += " /Rotate " + std::to_string(p.rotate);
    // Every page gets the same font and form names, so any content stream may use F1 to F5, Fm1
    // and Fm2.
    page +=
        " /Resources << /Font << /F1 3 0 R /F2 19 0 R /F3 4 0 R /F4 22 0 R /F5 24 0 R >> /XObject "
        "<< /Fm1 21 0 R /Fm2 25 0 R >> >>"
        " /Contents " +
        std::to_string(content_id) + " 0 R >>";
    objects[page_id] = page;
    objects[content_id] = "<< /Length " + std::to_string(p.content.size()) + " >>\nstream\n" +
                          p.content + "\nendstream";
  }
  // The page tree is written last because /Kids is only complete after the loop.
  objects[2] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  return PdfFromObjects(std::move(objects));
}

std::string PdfFromObjects(std::vector<std::string> objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets(objects.size(), 0);
  for (std::size_t i = 1; i < objects.size(); ++i) {
    // Empty slots become null so every number from 1 to the end has an object and the table stays
    // contiguous.
    if (objects[i].empty()) objects[i] = "null";
    // The offset is taken before the "N 0 obj" header, which is where a table entry must point.
    offsets[i] = out.size();
    out += std::to_string(i) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size()) + "\n0000000000 65535 f \n";
  for (std::size_t i = 1; i < objects.size(); ++i) {
    char line[32];
    // Each entry is exactly 20 bytes: a ten-digit offset, a space, generation 00000, a space, n, a
    // space and a newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[i]);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size()) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string StreamObject(const std::string& dict_entries, const std::string& data) {
  return "<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

std::string OnePagePDF(const std::string& fonts, const std::string& content,
                       std::vector<std::string> more_objects) {
  // The page is object 3 and its content object 4; more_objects follow from 5 in order, so the
  // fonts string names them as 5 0 R onward.
  std::vector<std::string> objects = {"", "<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]"
                                      " /Resources << /Font << " +
                                          fonts + " >> >> /Contents 4 0 R >>",
                                      StreamObject("", content)};
  for (std::string& o : more_objects) objects.push_back(std::move(o));
  return PdfFromObjects(std::move(objects));
}

std::string HelveticaPDF() {
  // The font has no /Widths, so a reader must take Helvetica's standard advances.
  return OnePagePDF("/F1 5 0 R",
                    "BT /F1 10 Tf 72 700 Td (The convergence rate is quadratic) Tj ET\n"
                    "BT /F1 10 Tf 72 680 Td [(Kerned)-278(words)-278(stay)-278(apart)] TJ ET\n"
                    "BT /F1 10 Tf 72 660 Td (Wide) Tj ET",
                    {"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica"
                     " /Encoding /WinAnsiEncoding >>"});
}

std::string PopplerText(const std::string& path, int index) {
  // Poppler opens URIs, so the path is converted first; a document or page that cannot be opened
  // gives empty text.
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, nullptr);
  g_free(uri);
  if (doc == nullptr) return {};
  PopplerPage* page = poppler_document_get_page(doc, index);
  char* text = page != nullptr ? poppler_page_get_text(page) : nullptr;
  std::string out = text != nullptr ? text : "";
  g_free(text);
  if (page != nullptr) g_object_unref(page);
  g_object_unref(doc);
  // Glyph text holds no spaces or line breaks, so removing them lets the result equal joined glyph
  // text directly.
  std::erase_if(out, [](char c) { return c == ' ' || c == '\n'; });
  return out;
}

std::string Words(int n, int seed) {
  static const char* kWords[] = {
      "model",   "training", "network",  "results", "method",    "dataset",  "learning", "feature",
      "propose", "improves", "baseline", "layer",   "attention", "sample",   "robust",   "language",
      "signal",  "theorem",  "bound",    "convex",  "gradient",  "descent",  "policy",   "reward",
      "graph",   "vertex",   "kernel",   "matrix",  "vector",    "estimate", "variance", "prior"};
  std::string out;
  // All arithmetic is unsigned and wraps, so the same seed always yields the same words, and n of
  // zero or less yields an empty string.
  unsigned state = static_cast<unsigned>(seed) * 2654435761u + 7;
  for (int i = 0; i < n; ++i) {
    state = state * 1103515245u + 12345u;
    if (i > 0) out += ' ';
    // Bits 16 and up of the state choose one of the 32 words.
    out += kWords[(state >> 16) % (sizeof kWords / sizeof kWords[0])];
  }
  return out;
}

}  // namespace velmdoc::engine::testing
