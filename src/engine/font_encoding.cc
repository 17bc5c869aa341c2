/*
 * Works out, for a simple font, the glyph name behind each one-byte code. SimpleFontGlyphNames
 * first picks a base: a named standard table, a dictionary's /BaseEncoding, or ImplicitBase, which
 * looks at the embedded font program and at standard-font data. The dictionary's /Differences then
 * override single codes. Type1ProgramEncoding reads the encoding array out of an embedded Type 1
 * program by lexing it as if it were a content stream. The tables come from the included data file
 * through BaseGlyph.
 */
#include "engine/font_encoding.h"

#include <memory>
#include <optional>
#include <qpdf/Buffer.hh>

#include "engine/content_stream.h"
#include "engine/standard_fonts.h"

namespace velmdoc::engine {
namespace {

#include "engine/data/base_encodings.inc"

std::optional<BaseEncoding> NamedEncoding(QPDFObjectHandle name) {
  if (!name.isName()) return std::nullopt;
  const std::string n = name.getName();
  if (n == "/WinAnsiEncoding") return BaseEncoding::kWinAnsi;
  if (n == "/MacRomanEncoding") return BaseEncoding::kMacRoman;
  if (n == "/StandardEncoding") return BaseEncoding::kStandard;
  return std::nullopt;  // MacExpertEncoding and unknown names: nothing we can read
}

GlyphNames TableNames(BaseEncoding encoding) {
  GlyphNames names;
  for (int code = 0; code < 256; ++code) names[code] = BaseGlyph(encoding, code);
  return names;
}

// The clear-text part of an embedded Type 1 program (/FontFile): its first /Length1 bytes.
std::optional<GlyphNames> EmbeddedType1Encoding(QPDFObjectHandle descriptor) {
  if (!descriptor.isDictionary()) return std::nullopt;
  QPDFObjectHandle file = descriptor.getKey("/FontFile");
  if (!file.isStream()) return std::nullopt;
  // Generalized decoding removes the stream's filters, so the clear text becomes readable.
  // /Length1 bounds it; when /Length1 is missing or not positive, the whole program is used.
  std::shared_ptr<Buffer> data = file.getStreamData(qpdf_dl_generalized);
  std::string_view bytes(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  QPDFObjectHandle length1 = file.getDict().getKey("/Length1");
  if (length1.isInteger() && length1.getIntValue() > 0) {
    bytes = bytes.substr(0, static_cast<std::size_t>(length1.getIntValue()));
  }
  return Type1ProgramEncoding(bytes);
}

bool Symbolic(QPDFObjectHandle descriptor) {
  if (!descriptor.isDictionary()) return false;
  QPDFObjectHandle flags = descriptor.getKey("/Flags");
  // Flag value 4 is the Symbolic bit of the font descriptor flags.
  return flags.isInteger() && (flags.getIntValue() & 4) != 0;
}

// The encoding a font has when its /Encoding names no base: the program's own for an embedded
// Type 1 program, the standard font's own, else the standard encoding for a non-symbolic font.
// A symbolic TrueType or compact font keeps its codes in the program: no names.
GlyphNames ImplicitBase(QPDFObjectHandle font, const std::string& subtype) {
  // Type 3 fonts have neither a program nor a standard base, so their codes get names only from
  // /Differences.
  if (subtype == "/Type3") return {};
  QPDFObjectHandle descriptor = font.getKey("/FontDescriptor");
  if (descriptor.isDictionary() && descriptor.getKey("/FontFile").isStream()) {
    // An embedded Type 1 program decides the base on its own, even when it sets no encoding.
    return EmbeddedType1Encoding(descriptor).value_or(GlyphNames{});
  }
  const bool embedded = descriptor.isDictionary() && (descriptor.getKey("/FontFile2").isStream() ||
                                                      descriptor.getKey("/FontFile3").isStream());
  QPDFObjectHandle base_font = font.getKey("/BaseFont");
  if (!embedded && base_font.isName()) {
    // Only a font that embeds no program and names a standard font uses that font's built-in
    // table; the font name is looked up without its '/'.
    if (auto standard = StandardFontMetrics::Find(base_font.getName().substr(1))) {
      return TableNames(standard->Builtin());
    }
  }
  if (Symbolic(descriptor)) return {};
  if (embedded && subtype != "/TrueType") return {};  // a compact font's own encoding
  return TableNames(BaseEncoding::kStandard);
}

void ApplyDifferences(QPDFObjectHandle differences, GlyphNames& names) {
  if (!differences.isArray()) return;
  // Example: [65 /A /B 97 /a] names code 65 A, 66 B and 97 a. Names before the first number are
  // ignored, and codes beyond 255 are counted but not stored.
  int code = -1;
  for (int i = 0; i < differences.getArrayNItems(); ++i) {
    QPDFObjectHandle item = differences.getArrayItem(i);
    if (item.isInteger()) {
      code = static_cast<int>(item.getIntValue());
    } else if (item.isName() && code >= 0) {
      if (code < 256) names[code] = item.getName().substr(1);
      ++code;
    }
  }
}

}  // namespace

std::string_view BaseGlyph(BaseEncoding encoding, int code) {
  // Codes outside 0..255 give an empty name instead of indexing the tables.
  if (code < 0 || code > 255) return {};
  const char* name = nullptr;
  switch (encoding) {
    case BaseEncoding::kStandard:
      name = kStandardEncoding[code];
      break;
    case BaseEncoding::kWinAnsi:
      name = kWinAnsiEncoding[code];
      break;
    case BaseEncoding::kMacRoman:
      name = kMacRomanEncoding[code];
      break;
    case BaseEncoding::kSymbol:
      name = kSymbolEncoding[code];
      break;
    case BaseEncoding::kZapfDingbats:
      name = kZapfDingbatsEncoding[code];
      break;
  }
  // Table slots that hold no name are null and come back as an empty view.
  return name == nullptr ? std::string_view() : std::string_view(name);
}

GlyphNames Type1ProgramEncoding(std::string_view clear_text) {
  std::size_t at = clear_text.find("/Encoding");
  if (at == std::string_view::npos) return {};
  GlyphNames names;
  // PostScript reads like a content stream: "dup 65 /A put" is a "put" with two operands.
  for (const ContentOp& op : LexContent(clear_text.substr(at + 9))) {
    // StandardEncoding read as a word means "/Encoding StandardEncoding def", which gives the
    // whole standard table.
    if (op.op == "StandardEncoding") return TableNames(BaseEncoding::kStandard);
    if (op.op == "def" || op.op == "eexec") break;  // the array is defined
    const std::vector<Operand>& a = op.operands;
    // Only a "put" with a code in 0..255 and a name counts. "dup" is lexed as its own operator
    // with no operands.
    if (op.op == "put" && a.size() == 2 && a[0].IsNumber() && a[1].IsName() && a[0].number >= 0 &&
        a[0].number < 256) {
      names[static_cast<int>(a[0].number)] = a[1].text.substr(1);
    }
  }
  return names;
}

GlyphNames SimpleFontGlyphNames(QPDFObjectHandle font) {
  const std::string subtype =
      font.getKey("/Subtype").isName() ? font.getKey("/Subtype").getName() : "";
  QPDFObjectHandle encoding = font.getKey("/Encoding");
  // A plain encoding name replaces everything else: no implicit base is read and no differences
  // are applied.
  if (std::optional<BaseEncoding> named = NamedEncoding(encoding)) return TableNames(*named);
  GlyphNames names;
  if (encoding.isDictionary()) {
    std::optional<BaseEncoding> base = NamedEncoding(encoding.getKey("/BaseEncoding"));
    names = base ? TableNames(*base) : ImplicitBase(font, subtype);
    ApplyDifferences(encoding.getKey("/Differences"), names);
    return names;
  }
  return ImplicitBase(font, subtype);
}

}  // namespace velmdoc::engine
