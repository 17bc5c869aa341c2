/*
 * Opens a PDF with qpdf and turns one page at a time into a PageModel. ParsePage clips the crop
 * box to the media box, builds the user-to-display matrix from it and /Rotate, walks the content
 * for glyphs, drawings and form uses, and maps them into display space. When every visible glyph's
 * font knows its text, duplicate and off-page text is dropped; otherwise all text comes from
 * poppler's layout, matched to glyph boxes by character centres. The poppler document is opened
 * lazily and kept in Impl, and one font cache is passed to every page's walk.
 */
#include "engine/source_document.h"

#include <glib.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <unordered_map>

#include "core/gofmt.h"
#include "engine/errors.h"
#include "engine/text_walk.h"

namespace velmdoc::engine {
namespace {

// Deleter for GObject pointers held in GPtr; skips null.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

Rect BoxOf(QPDFObjectHandle box) {
  // A missing or malformed box falls back to 612 by 792 points; corners are reordered so x0 <= x1
  // and y0 <= y1.
  if (!box.isArray() || box.getArrayNItems() != 4) return {0, 0, 612, 792};
  double v[4];
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle n = box.getArrayItem(i);
    v[i] = n.isNumber() ? n.getNumericValue() : 0;
  }
  return {std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
}

int RotateOf(QPDFPageObjectHelper& page) {
  QPDFObjectHandle r = page.getAttribute("/Rotate", false);
  int rotate = r.isInteger() ? static_cast<int>(r.getIntValue()) : 0;
  // Normalizes into 0..359, then rounds down to a multiple of 90: -90 gives 270, 450 gives 90, 100
  // gives 90.
  rotate %= 360;
  if (rotate < 0) rotate += 360;
  return rotate - rotate % 90;
}

struct ExtractedChar {
  std::string text;
  Rect box;  // display space
};

std::vector<ExtractedChar> PopplerChars(PopplerPage* page) {
  std::vector<ExtractedChar> out;
  PopplerRectangle* rects = nullptr;
  guint n = 0;
  // Pairs the i-th UTF-8 character of the page text with the i-th layout rectangle, stopping when
  // either runs out.
  if (!poppler_page_get_text_layout(page, &rects, &n)) return out;
  char* text = poppler_page_get_text(page);
  const char* p = text;
  for (guint i = 0; i < n && p != nullptr && *p != '\0'; ++i) {
    const char* next = g_utf8_next_char(p);
    ExtractedChar c;
    c.text.assign(p, next);
    c.box = {rects[i].x1, rects[i].y1, rects[i].x2, rects[i].y2};
    out.push_back(std::move(c));
    p = next;
  }
  g_free(text);
  g_free(rects);
  return out;
}

// True for an empty string and for strings of only space, tab, CR and LF.
bool IsBlank(const std::string& s) {
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return false;
  }
  return true;
}

// Buckets glyph boxes on a coarse grid so each character looks only at its neighbours.
class GlyphGrid {
 public:
  // Cells are 24 points square, and a glyph is listed in every cell its box touches: a box from x
  // 10 to 30 sits in cell columns 0 and 1.
  static constexpr double kCell = 24;
  explicit GlyphGrid(const std::vector<Glyph>& glyphs) {
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      const Rect& b = glyphs[i].box;
      for (long gx = Cell(b.x0); gx <= Cell(b.x1); ++gx) {
        for (long gy = Cell(b.y0); gy <= Cell(b.y1); ++gy) cells_[Key(gx, gy)].push_back(i);
      }
    }
  }
  // Null when no glyph touches the point's cell.
  const std::vector<std::size_t>* At(Point p) const {
    auto it = cells_.find(Key(Cell(p.x), Cell(p.y)));
    return it == cells_.end() ? nullptr : &it->second;
  }

 private:
  static long Cell(double v) { return static_cast<long>(std::floor(v / kCell)); }
  // Packs the column into the high 32 bits and the row's low 32 bits into the low ones; the mask
  // keeps a negative row from setting the high bits.
  static long long Key(long x, long y) {
    return (static_cast<long long>(x) << 32) ^ (y & 0xffffffff);
  }
  std::unordered_map<long long, std::vector<std::size_t>> cells_;
};

// Gives each glyph of ours the text of the extracted characters whose centres fall in it.
int MatchCharacters(const std::vector<ExtractedChar>& chars, std::vector<Glyph>& glyphs) {
  GlyphGrid grid(glyphs);
  int unmatched = 0;
  for (const ExtractedChar& c : chars) {
    // Whitespace characters are neither matched nor counted as unmatched.
    if (IsBlank(c.text)) continue;
    Point p{c.box.CenterX(), c.box.CenterY()};
    const std::vector<std::size_t>* candidates = grid.At(p);
    std::size_t best = glyphs.size();
    double best_score = 1e18;
    for (std::size_t i : candidates ? *candidates : std::vector<std::size_t>{}) {
      const Rect& b = glyphs[i].box;
      // The centre must lie in the glyph box widened by 1 point on each side.
      if (!b.Inflated(1.0).Contains(p)) continue;
      double dx = b.CenterX() - p.x, dy = b.CenterY() - p.y;
      // A glyph that already has its text is a worse match than a free one (ligatures excepted).
      double score = dx * dx + dy * dy + (glyphs[i].text.empty() ? 0 : 100);
      // A free glyph 8 points off the centre scores 64 and beats a centred glyph that already has
      // text, which scores 100.
      if (score < best_score) {
        best_score = score;
        best = i;
      }
    }
    if (best == glyphs.size()) {
      ++unmatched;
      continue;
    }
    // Appending lets one glyph, such as a ligature, collect several characters.
    glyphs[best].text += c.text;
  }
  return unmatched;
}

// What a reader of the page sees as text: nothing off the page, and text drawn again over itself
// (fake bold, drop shadows) once.
void KeepVisibleText(PageModel& page) {
  // Glyphs whose centre lies outside the page's display area lose their text.
  const Rect sheet{0, 0, page.width, page.height};
  std::unordered_map<std::string, std::vector<const Glyph*>> seen;
  for (Glyph& g : page.glyphs) {
    if (g.text.empty()) continue;
    if (!sheet.Contains({g.box.CenterX(), g.box.CenterY()})) {
      g.text.clear();
      continue;
    }
    std::vector<const Glyph*>& same = seen[g.text];
    // A repeat has the same text as a kept glyph, with left edge and baseline both within 0.15 of
    // its size: at size 10, within 1.5 points. Only the first stays; the stored pointers remain
    // valid because page.glyphs is not resized here.
    const double near = 0.15 * g.size;
    bool again = std::any_of(same.begin(), same.end(), [&](const Glyph* o) {
      return std::abs(o->box.x0 - g.box.x0) < near && std::abs(o->baseline - g.baseline) < near;
    });
    if (again) {
      g.text.clear();
    } else {
      same.push_back(&g);
    }
  }
}

// poppler's view of the file: it opens what it can read, and says when it is encrypted.
core::Result<GPtr<PopplerDocument>> OpenPoppler(const std::string& path) {
  GError* error = nullptr;
  // poppler opens files by URI, so the path is converted first; a path that cannot be converted
  // counts as damaged.
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string text = error ? error->message : "bad path";
    g_clear_error(&error);
    return core::Fail(core::KindErrorf(kErrDamaged, "%s (%s)", kErrDamaged.text, text));
  }
  GPtr<PopplerDocument> doc(poppler_document_new_from_file(uri, nullptr, &error));
  g_free(uri);
  if (doc) return doc;
  // Only poppler's encrypted error maps to kErrEncrypted; every other failure is kErrDamaged with
  // poppler's message.
  bool encrypted =
      error != nullptr && error->domain == POPPLER_ERROR && error->code == POPPLER_ERROR_ENCRYPTED;
  std::string text = error ? error->message : "unknown";
  g_clear_error(&error);
  if (encrypted) return core::Fail(core::Error(kErrEncrypted));
  return core::Fail(core::KindErrorf(kErrDamaged, "%s（%s）", kErrDamaged.text, text));
}

}  // namespace

// Moves the crop box's corner to the origin and turns y downwards, rotated for /Rotate. With no
// rotation and a crop box of 0 0 612 792, user point (72, 720) maps to (72, 72).
Matrix DisplayMatrix(const Rect& c, int rotate) {
  switch (rotate) {
    case 90:
      return {0, 1, 1, 0, -c.y0, -c.x0};
    case 180:
      return {-1, 0, 0, 1, c.x1, -c.y0};
    case 270:
      return {0, -1, -1, 0, c.y1, c.x1};
    default:
      return {1, 0, 0, -1, -c.x0, c.y1};
  }
}

struct SourceDocument::Impl {
  std::string path;
  QPDF qpdf;
  std::vector<QPDFPageObjectHelper> pages;
  GPtr<PopplerDocument> poppler;  // opened when a page needs its text, or qpdf had to repair
  FontCache fonts;
};

SourceDocument::SourceDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SourceDocument::~SourceDocument() = default;

core::Result<std::unique_ptr<SourceDocument>> SourceDocument::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  try {
    impl->qpdf.setSuppressWarnings(true);
    impl->qpdf.processFile(path.c_str());
    // A file qpdf could read but that is encrypted is still refused.
    if (impl->qpdf.isEncrypted()) return core::Fail(core::Error(kErrEncrypted));
    impl->pages = QPDFPageDocumentHelper(impl->qpdf).getAllPages();
  } catch (const QPDFExc& e) {
    // A password error maps to kErrEncrypted; any other qpdf or standard exception is kErrDamaged
    // with its message.
    if (e.getErrorCode() == qpdf_e_password) return core::Fail(core::Error(kErrEncrypted));
    return core::Fail(core::KindErrorf(kErrDamaged, "%s（%s）", kErrDamaged.text, e.what()));
  } catch (const std::exception& e) {
    return core::Fail(core::KindErrorf(kErrDamaged, "%s（%s）", kErrDamaged.text, e.what()));
  }
  if (impl->pages.empty()) return core::Fail(core::Error(kErrNoPages));
  // A file qpdf had to repair must also be readable to poppler, with the same pages.
  if (impl->qpdf.anyWarnings()) {
    impl->poppler = TRY(OpenPoppler(path));
    // A poppler page count of zero or less, or one differing from qpdf's, refuses the file.
    int poppler_pages = poppler_document_get_n_pages(impl->poppler.get());
    if (poppler_pages <= 0) return core::Fail(core::Error(kErrNoPages));
    if (static_cast<int>(impl->pages.size()) != poppler_pages) {
      return core::Fail(core::KindErrorf(kErrDamaged, "%s（页数不一致）", kErrDamaged.text));
    }
  }
  return std::unique_ptr<SourceDocument>(new SourceDocument(std::move(impl)));
}

int SourceDocument::page_count() const { return static_cast<int>(impl_->pages.size()); }

QPDF& SourceDocument::qpdf() { return impl_->qpdf; }

core::Result<PageModel> SourceDocument::ParsePage(int index) {
  PageModel model;
  model.index = index;
  WalkedPage walked;
  try {
    // at() throws for an index out of range, which the catch below reports as damaged with the
    // 1-based page number.
    QPDFPageObjectHelper& page = impl_->pages.at(index);
    Rect crop = BoxOf(page.getCropBox(false, false));
    Rect media = BoxOf(page.getMediaBox(false));
    // Only the part of the crop box inside the media box is shown.
    crop = {std::max(crop.x0, media.x0), std::max(crop.y0, media.y0), std::min(crop.x1, media.x1),
            std::min(crop.y1, media.y1)};
    int rotate = RotateOf(page);
    model.user_to_display = DisplayMatrix(crop, rotate);
    bool turned = rotate == 90 || rotate == 270;
    // A quarter turn swaps the display size: a 612 by 792 crop box at /Rotate 90 gives width 792
    // and height 612.
    model.width = turned ? crop.Height() : crop.Width();
    model.height = turned ? crop.Width() : crop.Height();
    walked = WalkText(page, ReadPageContent(page), impl_->fonts);
  } catch (const std::exception& e) {
    return core::Fail(
        core::KindErrorf(kErrDamaged, "%s（第 %d 页：%s）", kErrDamaged.text, index + 1, e.what()));
  }
  model.form_uses = std::move(walked.form_uses);
  for (const Rect& r : walked.drawings) model.drawings.push_back(model.user_to_display.MapRect(r));
  model.glyphs.reserve(walked.glyphs.size());
  bool own_text = true;
  for (WalkedGlyph& w : walked.glyphs) {
    // Glyphs in render modes 3 and 7 are dropped and take no part in the own_text decision.
    if (w.invisible) continue;
    // One visible glyph whose text is unknown sends the whole page to the extractor.
    own_text = own_text && w.text_known;
    Glyph g;
    g.src = w.src;
    g.box = model.user_to_display.MapRect(w.user_box);
    Point origin = model.user_to_display.Apply(w.origin);
    g.baseline = origin.y;
    Point dir_end =
        model.user_to_display.Apply({w.origin.x + w.baseline_dir.x, w.origin.y + w.baseline_dir.y});
    // Display matrices only rotate and flip, so the mapped unit baseline keeps length 1; an x
    // component above 0.9 means within about 26 degrees of left to right.
    g.upright = dir_end.x - origin.x > 0.9;
    g.size = w.size;
    g.font = std::move(w.font);
    // Blank text is left empty, so whitespace never counts as glyph text.
    if (!IsBlank(w.text)) g.text = std::move(w.text);
    g.color = w.color;
    model.glyphs.push_back(std::move(g));
  }
  if (own_text) {
    // Duplicate and off-page filtering runs only on text from the fonts; extractor text is kept as
    // matched.
    KeepVisibleText(model);
    return model;
  }
  // Some font cannot say what a code means (a composite font without a map, a symbolic TrueType
  // or compact font, a glyph without a known name): ask the extractor, which guesses more.
  model.extractor_text = true;
  // The fonts' partial text is discarded so every glyph's text comes from the extractor.
  for (Glyph& g : model.glyphs) g.text.clear();
  if (!impl_->poppler) impl_->poppler = TRY(OpenPoppler(impl_->path));
  GPtr<PopplerPage> ppage(poppler_document_get_page(impl_->poppler.get(), index));
  // Without a poppler page the glyphs stay textless and unmatched_chars stays 0.
  if (ppage) model.unmatched_chars = MatchCharacters(PopplerChars(ppage.get()), model.glyphs);
  return model;
}

}  // namespace velmdoc::engine
