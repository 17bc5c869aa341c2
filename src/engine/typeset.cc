#include "engine/typeset.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/gofmt.h"
#include "core/strings.h"
#include "engine/errors.h"
#include "engine/font_subset.h"

namespace velmdoc::engine {
namespace {

// Sizes tried, as steps of the source size: the text shrinks no further than kMinScale, then
// grows into the room below; where even that does not fit, the source is kept.
constexpr double kMinScale = 0.6;
constexpr double kScaleStep = 0.05;
constexpr char kObjectReplacement[] = "\xEF\xBF\xBC";  // U+FFFC stands in for a formula

struct LayoutText {
  std::string text;
  std::vector<std::pair<int, const InlineFormula*>> formulas;  // byte index, formula
};

// Placeholders become U+FFFC; a placeholder the translation lost is simply not drawn.
LayoutText ReplacePlaceholders(const PlacedText& block) {
  LayoutText out;
  const std::string& t = block.text;
  std::size_t i = 0;
  while (i < t.size()) {
    const InlineFormula* hit = nullptr;
    if (t[i] == '{') {
      for (const InlineFormula& f : block.formulas) {
        if (t.compare(i, f.placeholder.size(), f.placeholder) == 0) hit = &f;
      }
    }
    if (hit == nullptr) {
      out.text += t[i++];
      continue;
    }
    out.formulas.emplace_back(static_cast<int>(out.text.size()), hit);
    out.text += kObjectReplacement;
    i += hit->placeholder.size();
  }
  return out;
}

void SetSize(PangoLayout* layout, const std::string& family, double size) {
  PangoFontDescription* desc = pango_font_description_from_string(family.c_str());
  pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
}

double LayoutHeight(PangoLayout* layout) {
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  return static_cast<double>(logical.height) / PANGO_SCALE;
}

// The baseline (from the layout's top) of line `line_no`.
double LineBaseline(PangoLayout* layout, int line_no) {
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  for (int i = 0; i < line_no && pango_layout_iter_next_line(iter); ++i) {
  }
  double baseline = static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
  pango_layout_iter_free(iter);
  return baseline;
}

}  // namespace

struct Typesetter::Impl {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  PangoContext* context = nullptr;
  std::unique_ptr<SubsetFont> subset;  // the font cut down to the translations' characters
  std::string subset_path;
  std::string family;
  std::string language;

  ~Impl() {
    if (context != nullptr) g_object_unref(context);
    if (cr != nullptr) cairo_destroy(cr);
    if (surface != nullptr) cairo_surface_destroy(surface);
    subset.reset();
    if (!subset_path.empty()) std::remove(subset_path.c_str());
  }

  void NewContext() {
    context =
        subset ? pango_font_map_create_context(subset->font_map()) : pango_cairo_create_context(cr);
    pango_cairo_update_context(cr, context);
    // Unhinted metrics: positions as designed, not snapped to a device grid.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_context_set_language(context, pango_language_from_string(language.c_str()));
  }

  PangoLayout* NewLayout() {
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_justify(layout, true);
    return layout;
  }

  bool Fit(PangoLayout* layout, const PlacedText& block);
  bool Draw(const PlacedText& block, PageResult& out);
};

// Sets the size: the largest step down to 60% that fits the block's own room; else 60% growing
// into the room below. False when not even that fits. A layout is taller at a larger size, so
// the steps are searched by halves: a paragraph costs a few layouts, not one per step.
bool Typesetter::Impl::Fit(PangoLayout* layout, const PlacedText& block) {
  // The block's box holds its glyphs; a line of the target font is taller than their ink by
  // about this much of the size (CJK fonts: about 1.45 em against the source's 0.9).
  constexpr double kLineOverInk = 0.6;
  const double below = block.grow_limit - block.box.y0;
  const double own = std::min(block.box.Height() + 0.5 + kLineOverInk * block.size, below);
  auto height_at = [&](int step) {
    SetSize(layout, family, block.size * (1.0 - step * kScaleStep));
    return LayoutHeight(layout);
  };
  const int last = static_cast<int>(std::lround((1.0 - kMinScale) / kScaleStep));
  int laid = 0;  // the step the layout is at
  auto fits_own = [&](int step) {
    laid = step;
    return height_at(step) <= own;
  };
  if (fits_own(0)) return true;
  int lo = 0, hi = last + 1;  // `lo` does not fit the own room; `hi` does, or is past the last
  while (hi - lo > 1) {
    int mid = (lo + hi) / 2;
    (fits_own(mid) ? hi : lo) = mid;
  }
  if (hi <= last) return laid == hi || fits_own(hi);
  return (laid == last ? LayoutHeight(layout) : height_at(last)) <= below;
}

bool Typesetter::Impl::Draw(const PlacedText& block, PageResult& out) {
  LayoutText lt = ReplacePlaceholders(block);
  PangoLayout* layout = NewLayout();
  pango_layout_set_width(layout, static_cast<int>(block.box.Width() * PANGO_SCALE));
  PangoAttrList* attrs = pango_attr_list_new();
  for (const auto& [index, f] : lt.formulas) {
    double ascent = f->baseline - f->box.y0;
    PangoRectangle rect{0, static_cast<int>(-ascent * PANGO_SCALE),
                        static_cast<int>(f->box.Width() * PANGO_SCALE),
                        static_cast<int>(f->box.Height() * PANGO_SCALE)};
    PangoAttribute* shape = pango_attr_shape_new(&rect, &rect);
    shape->start_index = static_cast<guint>(index);
    shape->end_index = static_cast<guint>(index + 3);
    pango_attr_list_insert(attrs, shape);
  }
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);
  pango_layout_set_text(layout, lt.text.c_str(), -1);
  if (!Fit(layout, block)) {
    g_object_unref(layout);
    return false;
  }
  cairo_save(cr);
  cairo_set_source_rgb(cr, ((block.color >> 16) & 0xFF) / 255.0,
                       ((block.color >> 8) & 0xFF) / 255.0, (block.color & 0xFF) / 255.0);
  cairo_move_to(cr, block.box.x0, block.box.y0);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  out.drawn.push_back({block.box.x0, block.box.y0, block.box.x1,
                       block.box.y0 + std::max(block.box.Height(), LayoutHeight(layout))});
  for (const auto& [index, f] : lt.formulas) {
    int line_no = 0, x = 0;
    pango_layout_index_to_line_x(layout, index, 0, &line_no, &x);
    double baseline = block.box.y0 + LineBaseline(layout, line_no);
    out.moves.push_back({f->box,
                         {block.box.x0 + static_cast<double>(x) / PANGO_SCALE,
                          baseline - (f->baseline - f->box.y0)},
                         f->glyphs});
  }
  g_object_unref(layout);
  return true;
}

Typesetter::Typesetter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Typesetter::~Typesetter() = default;

std::string Typesetter::FamilyFor(const std::string& language) {
  std::string lang = core::AsciiLower(language);
  if (lang.starts_with("ja")) return "Noto Sans CJK JP";
  if (lang.starts_with("ko")) return "Noto Sans CJK KR";
  if (lang == "zh-tw" || lang == "zh-hk" || lang.starts_with("zh-hant")) return "Noto Sans CJK TC";
  if (lang.starts_with("zh")) return "Noto Sans CJK SC";
  return "Noto Sans";
}

core::Result<std::unique_ptr<Typesetter>> Typesetter::Create(const std::string& path,
                                                             const std::string& target_language,
                                                             const std::string& family,
                                                             const std::string& text) {
  auto impl = std::make_unique<Impl>();
  impl->surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
  if (cairo_surface_status(impl->surface) != CAIRO_STATUS_SUCCESS) {
    return core::Fail(
        core::KindErrorf(kErrWrite, "%s（%s）", kErrWrite.text,
                         cairo_status_to_string(cairo_surface_status(impl->surface))));
  }
  impl->cr = cairo_create(impl->surface);
  impl->language = target_language.empty() ? "zh" : target_language;
  impl->family = family.empty() ? FamilyFor(impl->language) : family;
  // Without a subset (the family is not installed) cairo embeds from the full font.
  std::string subset_path = path + ".font";
  auto subset = SubsetFont::Create(impl->family, text, impl->language, subset_path);
  if (subset) {
    impl->subset = std::move(*subset);
    impl->subset_path = subset_path;
    impl->family = impl->subset->family();
  }
  impl->NewContext();
  return std::unique_ptr<Typesetter>(new Typesetter(std::move(impl)));
}

Typesetter::PageResult Typesetter::AddPage(double width, double height,
                                           const std::vector<PlacedText>& blocks) {
  cairo_pdf_surface_set_size(impl_->surface, width, height);
  PageResult out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!impl_->Draw(blocks[i], out)) out.unfit.push_back(static_cast<int>(i));
  }
  cairo_show_page(impl_->cr);
  return out;
}

core::Status Typesetter::Finish() {
  g_object_unref(impl_->context);
  impl_->context = nullptr;
  cairo_destroy(impl_->cr);
  impl_->cr = nullptr;
  cairo_surface_finish(impl_->surface);
  cairo_status_t status = cairo_surface_status(impl_->surface);
  cairo_surface_destroy(impl_->surface);
  impl_->surface = nullptr;
  if (status != CAIRO_STATUS_SUCCESS) {
    return core::Fail(
        core::KindErrorf(kErrWrite, "%s（%s）", kErrWrite.text, cairo_status_to_string(status)));
  }
  return core::Ok();
}

}  // namespace velmdoc::engine
