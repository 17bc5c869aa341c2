// Small PDFs made for the engine's tests: typeset with cairo and pango (embedded subset fonts,
// as real papers have), or written by hand where a test needs an exact content stream.
#pragma once

#include <string>
#include <vector>

namespace velmdoc::engine::testing {

struct TextItem {
  double x = 0, y = 0;  // top-left of the text, points from the page's top-left
  std::string text;
  double size = 10;
  double width = 0;  // wrap width; 0 means one line
  std::string family = "DejaVu Serif";
};

struct FixturePage {
  double width = 595, height = 842;
  std::vector<TextItem> items;
};

// Writes a PDF made with cairo's PDF surface.
void WriteCairoPDF(const std::string& path, const std::vector<FixturePage>& pages);

// A hand-written page: `content` drawn with /F1 (Courier, explicit /Widths of 600), /F2 (CMMI10,
// TeX's math italic, widths of 500) and /F3 (a Type3 font whose glyphs are boxes named a, b, c);
// /F4 is /F1 with a ToUnicode map;
// /F5 is txex (the big operators of the txfonts family, widths of 500); /Fm1 is a form, shared by
// all pages, that shows "form text" with /F1 at (100, 50) of its space; /Fm2 is a form (matrix:
// up by 100) that shows "outer" and then "x" in /F2 at (300, 0) and draws /Fm1 at (0, 200) and
// at (0, 0) of its space.
struct RawPage {
  std::string content;
  std::string media_box = "0 0 612 792";
  std::string crop_box;  // empty: none
  int rotate = 0;
};
std::string RawPDF(const std::vector<RawPage>& pages);

// A PDF of `objects` (object i at index i; index 0 unused, 1 the catalog).
std::string PdfFromObjects(std::vector<std::string> objects);
// A stream object with `dict_entries` in its dictionary.
std::string StreamObject(const std::string& dict_entries, const std::string& data);
// One US-letter page: object 3 with the font resources `fonts` ("/F1 5 0 R ..."), its content
// object 4, then `more_objects` from object 5 on.
std::string OnePagePDF(const std::string& fonts, const std::string& content,
                       std::vector<std::string> more_objects);

// One page drawn with /Helvetica named without /Widths: "The convergence rate is quadratic" in
// one string, "Kerned words stay apart" with the spaces made by TJ offsets, and "Wide".
std::string HelveticaPDF();

// Page `index`'s text as poppler extracts it, white space removed.
std::string PopplerText(const std::string& path, int index);

// A paper-like text of `n` words with no word repeated too often.
std::string Words(int n, int seed);

}  // namespace velmdoc::engine::testing
