/*
 * Tests how glyph names, Type 1 program text and font dictionaries turn character codes into text
 * and widths. GlyphNameText reads a single name, and Type1ProgramEncoding reads the clear-text
 * /Encoding of a font program. LoadFontMetrics combines these with a dictionary's /Encoding,
 * /Differences and /Widths and with the standard font metrics. Each test runs a table of cases
 * under SCOPED_TRACE, so a failure names its case.
 */
#include "engine/font_encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <qpdf/QPDF.hh>

#include "engine/font_metrics.h"
#include "engine/glyph_names.h"
#include "engine/standard_fonts.h"

namespace velmdoc::engine {
namespace {

// The cases expect these rules: uni takes groups of four uppercase hex digits, u takes one code
// point, a suffix after a dot is dropped and underscores join parts. No text at all is nullopt,
// which differs from empty text such as cwm.
TEST(GlyphNamesTest, NamesGiveTheirText) {
  struct Case {
    const char* name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"A", "A"},
      {"quotedblright", "\u201d"},
      {"Euro", "\u20ac"},
      {"fi", "fi"},  // the list's ligatures read as letters
      {"ffi", "ffi"},
      {"f_f_i", "ffi"},
      {"T_h", "Th"},
      {"a.sc", "a"},
      {"one.oldstyle", "1"},
      {"uni00410042", "AB"},
      {"uni20AC", "\u20ac"},
      {"u1D400", "\U0001D400"},
      {"u0041", "A"},
      {"uni20ac", std::nullopt},  // lower-case hex is no code point name
      {"uniD800", std::nullopt},  // a surrogate
      {"uni004", std::nullopt},
      {"u110000", std::nullopt},
      {"dotlessi", "\u0131"},
      {"epsilon1", "\u03f5"},  // TeX names the list does not have
      {"lessmuch", "\u226a"},
      {"planckover2pi1", "\u210f"},
      {"parenleftBig", "("},  // a bigger parenleft
      {"summationdisplay", "\u2211"},
      {"radicalBigg", "\u221a"},
      {"cwm", ""},
      {".notdef", std::nullopt},
      {"g42", std::nullopt},
      {"", std::nullopt},
      {"f_zz", std::nullopt},  // one unknown part spoils the name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are optionals, so nullopt and "" are told apart.
    EXPECT_EQ(GlyphNameText(c.name), c.want);
  }
}

TEST(FontEncodingTest, Type1ProgramsSayTheirEncodingInClearText) {
  // A 256-slot array is filled with .notdef and then set by dup/put. Slot 12 appears only inside a
  // % comment, and slot 66 comes after readonly def, so neither is read. The pair "123/endash"
  // shows that no space is needed before a name.
  GlyphNames names = Type1ProgramEncoding(
      "%!PS-AdobeFont-1.0: CMR10\n/FontName /CMR10 def\n"
      "/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n"
      "dup 11 /ff put % a comment: dup 12 /x put\n"
      "dup 65 /A put dup 123/endash put\n"
      "readonly def\ndup 66 /B put\ncurrentfile eexec\n");
  EXPECT_EQ(names[11], "ff");
  EXPECT_EQ(names[65], "A");
  EXPECT_EQ(names[123], "endash");
  // .notdef and unset slots both read as the empty name.
  EXPECT_EQ(names[12], "");
  EXPECT_EQ(names[66], "");  // after the array was defined
  EXPECT_EQ(names[0], "");

  // Naming StandardEncoding gives the whole standard table, where 0x27 is quoteright.
  GlyphNames standard = Type1ProgramEncoding("/Encoding StandardEncoding def\n");
  EXPECT_EQ(standard[0x27], "quoteright");
  // A program with no /Encoding gives all empty names rather than an error.
  EXPECT_EQ(Type1ProgramEncoding("no encoding here")[65], "");
}

// A simple font's codes read through its encoding: a named base, the program's own or the
// standard one, with /Differences on top. A code no name explains has no known text.
TEST(FontEncodingTest, SimpleFontsDecodeThroughTheirEncoding) {
  struct Case {
    const char* name;
    const char* font;
    int code;
    std::optional<std::string> want;  // none: the font cannot say
  };
  const Case cases[] = {
      {"WinAnsi", "/BaseFont /Helvetica /Encoding /WinAnsiEncoding", 0x93, "\u201c"},
      {"WinAnsi euro", "/BaseFont /Helvetica /Encoding /WinAnsiEncoding", 0x80, "\u20ac"},
      {"WinAnsi undefined", "/BaseFont /Helvetica /Encoding /WinAnsiEncoding", 0x81, std::nullopt},
      {"MacRoman", "/BaseFont /Times-Roman /Encoding /MacRomanEncoding", 0x8E, "\u00e9"},
      {"implicit standard", "/BaseFont /Times-Roman", 0x27, "\u2019"},
      {"differences over a base",
       "/BaseFont /Times-Roman /Encoding << /BaseEncoding /WinAnsiEncoding"
       " /Differences [65 /alpha /f_f_i] >>",
       66, "ffi"},
      {"differences keep the rest",
       "/BaseFont /Times-Roman /Encoding << /BaseEncoding /WinAnsiEncoding"
       " /Differences [65 /alpha /f_f_i] >>",
       67, "C"},
      {"Symbol's own encoding", "/BaseFont /Symbol", 0x61, "\u03b1"},
      {"symbolic without an encoding",
       "/Subtype /TrueType /BaseFont /ABCDEF+Foo /FontDescriptor << /Flags 4 >>", 65, std::nullopt},
      {"Type3 differences", "/Subtype /Type3 /Encoding << /Differences [97 /a /b] >>", 98, "b"},
      {"Type3 without a name", "/Subtype /Type3 /Encoding << /Differences [97 /a /b] >>", 99,
       std::nullopt},
      {"Type3 with made-up names", "/Subtype /Type3 /Encoding << /Differences [1 /g1] >>", 1,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QPDF pdf;
    pdf.emptyPDF();
    // Inserts /Subtype /Type1 unless the case sets its own, so "/BaseFont /Symbol" becomes "<<
    // /Type /Font /Subtype /Type1 /BaseFont /Symbol >>".
    std::string dict = std::string("<< /Type /Font ") +
                       (std::string(c.font).starts_with("/Subtype") ? "" : "/Subtype /Type1 ") +
                       c.font + " >>";
    QPDFObjectHandle font = QPDFObjectHandle::parse(dict);
    // A stand-in for an embedded program: only its presence matters here.
    QPDFObjectHandle descriptor = font.getKey("/FontDescriptor");
    // Only the symbolic TrueType case has a descriptor; it gets a /FontFile2 stream.
    if (descriptor.isDictionary()) {
      descriptor.replaceKey("/FontFile2", QPDFObjectHandle::newStream(&pdf, "not read"));
    }
    FontMetrics m = LoadFontMetrics(font);
    // No case has /ToUnicode, so every answer comes from the encoding alone.
    EXPECT_FALSE(m.has_unicode);
    // TextKnown must agree with whether the case expects text; unicode is read only for known
    // codes.
    EXPECT_EQ(m.TextKnown(c.code), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(m.unicode[c.code], *c.want);
    }
  }
}

TEST(StandardFontsTest, FontsWithoutWidthsUseTheStandardMetrics) {
  struct Case {
    const char* base_font;
    int code;
    double want;  // text space per unit of font size
  };
  // Each width is the AFM value in thousandths of a unit, e.g. 556 gives 0.556. The subset prefix
  // ABCDEF+ must not stop Helvetica's metrics from being found.
  const Case cases[] = {
      {"Helvetica", 'a', 0.556},        {"Helvetica", ' ', 0.278},
      {"Helvetica", 'i', 0.222},        {"Helvetica-Bold", 'i', 0.278},
      {"Times-Roman", 'W', 0.944},      {"Courier", 'W', 0.6},
      {"ABCDEF+Helvetica", 'W', 0.944}, {"Arial", 'm', 0.833},
      {"Symbol", 0x61, 0.631},  // alpha
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base_font) + " " + std::to_string(c.code));
    QPDFObjectHandle font = QPDFObjectHandle::parse(std::string("<< /Type /Font /Subtype /Type1") +
                                                    " /BaseFont /" + c.base_font + " >>");
    FontMetrics m = LoadFontMetrics(font);
    EXPECT_TRUE(m.has_widths);
    // Widths are exact thousandths, so a tight tolerance is enough.
    EXPECT_NEAR(m.Width(c.code), c.want, 1e-9);
  }
  // Stated widths win; an unknown face stays a guess.
  FontMetrics stated = LoadFontMetrics(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 97 /Widths [700] >>"));
  // /FirstChar 97 puts the single width at code 97, 'a', so 700 / 1000 = 0.7.
  EXPECT_NEAR(stated.Width('a'), 0.7, 1e-9);
  // A base font outside the standard set gives no widths at all.
  EXPECT_FALSE(LoadFontMetrics(
                   QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Futura >>"))
                   .has_widths);
  // Find returns no value for a face that is not in its table.
  EXPECT_FALSE(StandardFontMetrics::Find("Helvetica-Narrow").has_value());
}

}  // namespace
}  // namespace velmdoc::engine
