/*
 * Builds FontMetrics for a PDF font: per-code widths in text-space units, ascent, descent, a
 * default width and per-code Unicode text. LoadFontMetrics reads /ToUnicode first. Composite fonts
 * then take their widths from the first descendant. Simple fonts read /Widths, scaled by the font
 * matrix, and fall back to glyph names and standard-font metrics when text or widths are missing.
 * FontCache hands out metrics per font and loads each indirect font only once, keyed by its object
 * id.
 */
#include "engine/font_metrics.h"

#include <algorithm>
#include <cmath>

#include "engine/content_stream.h"
#include "engine/font_encoding.h"
#include "engine/glyph_names.h"
#include "engine/standard_fonts.h"

namespace velmdoc::engine {
namespace {

double Num(QPDFObjectHandle h, double fallback) {
  return h.isNumber() ? h.getNumericValue() : fallback;
}

// Composite fonts: /W holds "c [w1 w2 ...]" and "c_first c_last w" groups.
void ReadCompositeWidths(QPDFObjectHandle cid_font, FontMetrics& m) {
  // Widths are stored divided by 1000. With no /DW the default is 1000 units, which is stored as
  // 1.0.
  m.default_width = Num(cid_font.getKey("/DW"), 1000) / 1000;
  QPDFObjectHandle w = cid_font.getKey("/W");
  if (!w.isArray()) return;
  m.has_widths = true;
  int n = w.getArrayNItems();
  // Example: [1 [500 600] 10 20 250] sets codes 1 and 2 to 0.5 and 0.6, and codes 10 to 20 to
  // 0.25. A malformed group stops the reading.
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
    // A range is capped at 65536 codes, so a huge c_last cannot make the loop run for long.
    for (int k = c; k <= last && k - c < 65536; ++k) m.widths[k] = width;
    i += 3;
  }
}

void ReadDescriptor(QPDFObjectHandle descriptor, FontMetrics& m) {
  if (!descriptor.isDictionary()) return;
  double ascent = Num(descriptor.getKey("/Ascent"), 0) / 1000;
  double descent = Num(descriptor.getKey("/Descent"), 0) / 1000;
  // Values outside these ranges are ignored and the defaults are kept.
  if (ascent > 0.2 && ascent < 2) m.ascent = ascent;
  if (descent < 0 && descent > -1) m.descent = descent;
  // /MissingWidth, or 500 units when absent, becomes the default only when no width array was
  // read. For a composite font without /W, this replaces the /DW value.
  if (!m.has_widths) m.default_width = Num(descriptor.getKey("/MissingWidth"), 500) / 1000;
}

// ToUnicode targets are UTF-16BE.
std::string Utf16ToUtf8(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t unit =
        static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]);
    // A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x1F600. A lone
    // surrogate is passed on as it is, and an odd last byte is ignored.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
      std::uint32_t low =
          static_cast<unsigned char>(bytes[i + 2]) << 8 | static_cast<unsigned char>(bytes[i + 3]);
      if (low >= 0xDC00 && low < 0xE000) {
        AppendText(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out);
        i += 2;
        continue;
      }
    }
    AppendText(unit, out);
  }
  return out;
}

// The code is read big-endian from at most four bytes: <0041> gives 65.
int CodeOf(const std::string& bytes) {
  int code = 0;
  for (unsigned char c : bytes.substr(0, 4)) code = code << 8 | c;
  return code;
}

// The target of a range's `offset`-th code: the last UTF-16 unit counts up.
std::string RangeTarget(std::string first, int offset) {
  // Example: target <0041> with offset 2 gives <0043>, which is "C". A target shorter than one
  // UTF-16 unit gives no text.
  if (first.size() < 2) return {};
  std::size_t at = first.size() - 2;
  int unit =
      (static_cast<unsigned char>(first[at]) << 8 | static_cast<unsigned char>(first[at + 1])) +
      offset;
  first[at] = static_cast<char>(unit >> 8 & 0xFF);
  first[at + 1] = static_cast<char>(unit & 0xFF);
  return Utf16ToUtf8(first);
}

// The "bfchar" pairs and "bfrange" triples of a ToUnicode CMap.
void ReadToUnicode(QPDFObjectHandle cmap, FontMetrics& m) {
  if (!cmap.isStream()) return;
  std::shared_ptr<Buffer> data = cmap.getStreamData(qpdf_dl_generalized);
  std::string_view bytes(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  for (const ContentOp& op : LexContent(bytes)) {
    const std::vector<Operand>& a = op.operands;
    if (op.op == "endbfchar") {
      for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
        if (a[i].IsString() && a[i + 1].IsString()) {
          m.unicode[CodeOf(a[i].text)] = Utf16ToUtf8(a[i + 1].text);
        }
      }
    } else if (op.op == "endbfrange") {
      for (std::size_t i = 0; i + 2 < a.size(); i += 3) {
        if (!a[i].IsString() || !a[i + 1].IsString()) continue;
        const int lo = CodeOf(a[i].text), hi = CodeOf(a[i + 1].text);
        // Ranges are capped at 65536 codes. An array destination supplies one string per code and
        // stops where the array runs out.
        for (int code = lo; code <= hi && code - lo < 65536; ++code) {
          const Operand& dst = a[i + 2];
          if (dst.IsString()) {
            m.unicode[code] = RangeTarget(dst.text, code - lo);
          } else if (dst.IsArray() && code - lo < static_cast<int>(dst.items.size())) {
            m.unicode[code] = Utf16ToUtf8(dst.items[code - lo].text);
          }
        }
      }
    }
  }
  // has_unicode is true only when the map produced at least one entry.
  m.has_unicode = !m.unicode.empty();
}

// A simple font without a ToUnicode map: text from its glyph names. A standard font named
// without /Widths: the widths of its glyphs from the standard metrics.
void ReadGlyphNames(QPDFObjectHandle font, const std::string& subtype, FontMetrics& m) {
  const GlyphNames names = SimpleFontGlyphNames(font);
  // ToUnicode takes precedence: glyph names supply text only when the map gave none.
  if (!m.has_unicode) {
    for (int code = 0; code < 256; ++code) {
      if (std::optional<std::string> text = GlyphNameText(names[code])) m.unicode[code] = *text;
    }
  }
  if (m.has_widths || subtype == "/Type3") return;
  // By this point m.base_font has no leading '/', so it matches the standard font names directly.
  std::optional<StandardFontMetrics> standard = StandardFontMetrics::Find(m.base_font);
  if (!standard) return;
  m.has_widths = true;
  for (int code = 0; code < 256; ++code) {
    // Codes whose glyph the standard font does not have get no width.
    if (std::optional<int> width = standard->Width(names[code])) m.widths[code] = *width / 1000.0;
  }
}

}  // namespace

FontMetrics LoadFontMetrics(QPDFObjectHandle font) {
  FontMetrics m;
  if (!font.isDictionary()) return m;
  if (font.getKey("/BaseFont").isName()) m.base_font = font.getKey("/BaseFont").getName();
  if (!m.base_font.empty() && m.base_font[0] == '/') m.base_font.erase(0, 1);
  std::string subtype = font.getKey("/Subtype").isName() ? font.getKey("/Subtype").getName() : "";
  ReadToUnicode(font.getKey("/ToUnicode"), m);
  // Composite fonts return here. Their widths and descriptor come from the first descendant font,
  // and glyph names do not apply.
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
    // Example: a /FontMatrix of [0.01 0 0 0.01 0 0] turns a width of 50 glyph units into 0.5 in
    // text space.
    if (fm.isArray() && fm.getArrayNItems() == 6) {
      scale = Num(fm.getArrayItem(0), 0.001);
      vscale = Num(fm.getArrayItem(3), 0.001);
    }
    QPDFObjectHandle bbox = font.getKey("/FontBBox");
    if (bbox.isArray() && bbox.getArrayNItems() == 4) {
      double lo = Num(bbox.getArrayItem(1), 0) * vscale;
      double hi = Num(bbox.getArrayItem(3), 0) * vscale;
      // The box is used only when its height is positive and under 3 text units. Ascent is then at
      // least 0.3 and descent at most 0.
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
      // Widths are keyed by code, counting up from /FirstChar, which defaults to 0.
      m.widths[first + k] = Num(widths.getArrayItem(k), 0) * scale;
    }
  }
  if (!m.has_unicode || !m.has_widths) ReadGlyphNames(font, subtype, m);
  // Type 3 fonts take their ascent and descent from /FontBBox, so their descriptor is not read.
  if (subtype != "/Type3") ReadDescriptor(font.getKey("/FontDescriptor"), m);
  if (subtype == "/Type3" && !m.has_widths) m.default_width = 0.5;
  return m;
}

const FontMetrics& FontCache::Get(QPDFObjectHandle font) {
  // A direct font has no object id to key on, so each call loads it again. The unique_ptr keeps
  // the returned reference valid as direct_ grows.
  if (!font.isIndirect()) {
    direct_.push_back(std::make_unique<FontMetrics>(LoadFontMetrics(font)));
    return *direct_.back();
  }
  QPDFObjGen id = font.getObjGen();
  auto it = shared_.find(id);
  // Indirect fonts are loaded once per object id and shared by all later calls.
  if (it == shared_.end()) it = shared_.emplace(id, LoadFontMetrics(font)).first;
  return it->second;
}

}  // namespace velmdoc::engine
