#include "engine/font_metrics.h"

#include <algorithm>
#include <cmath>

namespace velmdoc::engine {
namespace {

double Num(QPDFObjectHandle h, double fallback) {
  return h.isNumber() ? h.getNumericValue() : fallback;
}

// Composite fonts: /W holds "c [w1 w2 ...]" and "c_first c_last w" groups.
void ReadCompositeWidths(QPDFObjectHandle cid_font, FontMetrics& m) {
  m.default_width = Num(cid_font.getKey("/DW"), 1000) / 1000;
  QPDFObjectHandle w = cid_font.getKey("/W");
  if (!w.isArray()) return;
  m.has_widths = true;
  int n = w.getArrayNItems();
  for (int i = 0; i < n;) {
    QPDFObjectHandle first = w.getArrayItem(i);
    if (!first.isNumber() || i + 1 >= n) break;
    QPDFObjectHandle next = w.getArrayItem(i + 1);
    int c = static_cast<int>(first.getNumericValue());
    if (next.isArray()) {
      for (int k = 0; k < next.getArrayNItems(); ++k) {
        m.widths[c + k] = Num(next.getArrayItem(k), 0) / 1000;
      }
      i += 2;
      continue;
    }
    if (i + 2 >= n) break;
    int last = static_cast<int>(next.getNumericValue());
    double width = Num(w.getArrayItem(i + 2), 0) / 1000;
    for (int k = c; k <= last && k - c < 65536; ++k) m.widths[k] = width;
    i += 3;
  }
}

void ReadDescriptor(QPDFObjectHandle descriptor, FontMetrics& m) {
  if (!descriptor.isDictionary()) return;
  double ascent = Num(descriptor.getKey("/Ascent"), 0) / 1000;
  double descent = Num(descriptor.getKey("/Descent"), 0) / 1000;
  if (ascent > 0.2 && ascent < 2) m.ascent = ascent;
  if (descent < 0 && descent > -1) m.descent = descent;
  if (!m.has_widths) m.default_width = Num(descriptor.getKey("/MissingWidth"), 500) / 1000;
}

}  // namespace

FontMetrics LoadFontMetrics(QPDFObjectHandle font) {
  FontMetrics m;
  if (!font.isDictionary()) return m;
  if (font.getKey("/BaseFont").isName()) m.base_font = font.getKey("/BaseFont").getName();
  if (!m.base_font.empty() && m.base_font[0] == '/') m.base_font.erase(0, 1);
  std::string subtype = font.getKey("/Subtype").isName() ? font.getKey("/Subtype").getName() : "";
  if (subtype == "/Type0") {
    m.two_byte = true;
    QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
    if (descendants.isArray() && descendants.getArrayNItems() > 0) {
      QPDFObjectHandle cid = descendants.getArrayItem(0);
      if (cid.isDictionary()) {
        ReadCompositeWidths(cid, m);
        ReadDescriptor(cid.getKey("/FontDescriptor"), m);
      }
    }
    return m;
  }
  // Type3 glyph space maps to text space through /FontMatrix; everything else is 1/1000.
  double scale = 0.001;
  double vscale = 0.001;
  if (subtype == "/Type3") {
    QPDFObjectHandle fm = font.getKey("/FontMatrix");
    if (fm.isArray() && fm.getArrayNItems() == 6) {
      scale = Num(fm.getArrayItem(0), 0.001);
      vscale = Num(fm.getArrayItem(3), 0.001);
    }
    QPDFObjectHandle bbox = font.getKey("/FontBBox");
    if (bbox.isArray() && bbox.getArrayNItems() == 4) {
      double lo = Num(bbox.getArrayItem(1), 0) * vscale;
      double hi = Num(bbox.getArrayItem(3), 0) * vscale;
      if (hi > lo && hi - lo < 3) {
        m.ascent = std::max(hi, 0.3);
        m.descent = std::min(lo, 0.0);
      }
    }
  }
  QPDFObjectHandle widths = font.getKey("/Widths");
  int first = static_cast<int>(Num(font.getKey("/FirstChar"), 0));
  if (widths.isArray()) {
    m.has_widths = true;
    for (int k = 0; k < widths.getArrayNItems(); ++k) {
      m.widths[first + k] = Num(widths.getArrayItem(k), 0) * scale;
    }
  }
  if (subtype != "/Type3") ReadDescriptor(font.getKey("/FontDescriptor"), m);
  if (subtype == "/Type3" && !m.has_widths) m.default_width = 0.5;
  return m;
}

const FontMetrics& FontCache::Get(QPDFObjectHandle font) {
  if (!font.isIndirect()) {
    direct_.push_back(std::make_unique<FontMetrics>(LoadFontMetrics(font)));
    return *direct_.back();
  }
  QPDFObjGen id = font.getObjGen();
  auto it = shared_.find(id);
  if (it == shared_.end()) it = shared_.emplace(id, LoadFontMetrics(font)).first;
  return it->second;
}

}  // namespace velmdoc::engine
