/*
 * Checks the engine's content-stream lexer, LexContent, against qpdf's own content parser. Both
 * results are reduced to one text line per operator, holding its rendered operands and its byte
 * range, and the lines are compared on a set of well-formed streams. The two Render overloads, one
 * for the engine's Operand and one for QPDFObjectHandle, share Hex, Number and RenderDict, so the
 * same content renders to the same text from either reader. Inline images get a separate test with
 * hand-written expectations.
 */
#include "engine/content_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <qpdf/QPDF.hh>
#include <string>
#include <vector>

namespace velmdoc::engine {
namespace {

using namespace std::string_literals;

// Writes two lowercase hex digits per byte, so strings holding NULs or high bytes compare exactly;
// "Hi" gives "4869". The unsigned char keeps 0xff as "ff" rather than a sign-extended value.
std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// %g drops trailing zeros and keeps six significant digits, so "-3." and "-3" both give "-3" and
// ".5" gives "0.5", letting the two readers' doubles compare as text.
std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// One rendering for both readers: dictionaries by sorted key, strings in hex.
std::string Render(const Operand& o);
// Sorting the pairs makes key order irrelevant: the engine's item order and qpdf's map order both
// give e.g. "<</Alt s:78 /MCID 3 >>".
std::string RenderDict(std::vector<std::pair<std::string, std::string>> pairs) {
  std::sort(pairs.begin(), pairs.end());
  std::string out = "<<";
  for (const auto& [k, v] : pairs) out += k + " " + v + " ";
  return out + ">>";
}
std::string Render(const Operand& o) {
  switch (o.kind) {
    case Operand::Kind::kNumber:
      return Number(o.number);
    case Operand::Kind::kBool:
      // A boolean is kept in the number field; any nonzero value reads as true.
      return o.number != 0 ? "true" : "false";
    case Operand::Kind::kNull:
      return "null";
    case Operand::Kind::kName:
      // Must equal qpdf's getName text, leading slash included.
      return o.text;
    case Operand::Kind::kString:
      return "s:" + Hex(o.text);
    case Operand::Kind::kInlineImage:
      return "img:" + Hex(o.text);
    case Operand::Kind::kWord:
      return "word:" + o.text;
    case Operand::Kind::kArray: {
      std::string out = "[";
      for (const Operand& item : o.items) out += Render(item) + " ";
      return out + "]";
    }
    case Operand::Kind::kDict: {
      std::vector<std::pair<std::string, std::string>> pairs;
      // Keys and values alternate in items; i + 1 < size drops a trailing key with no value, so
      // five items give two pairs.
      for (std::size_t i = 0; i + 1 < o.items.size(); i += 2) {
        pairs.emplace_back(o.items[i].text, Render(o.items[i + 1]));
      }
      return RenderDict(pairs);
    }
  }
  return "?";
}

std::string Render(QPDFObjectHandle o) {
  if (o.isInlineImage()) return "img:" + Hex(o.getInlineImageValue());
  if (o.isNumber()) return Number(o.getNumericValue());
  if (o.isBool()) return o.getBoolValue() ? "true" : "false";
  if (o.isNull()) return "null";
  if (o.isName()) return o.getName();
  if (o.isString()) return "s:" + Hex(o.getStringValue());
  if (o.isArray()) {
    std::string out = "[";
    for (QPDFObjectHandle item : o.getArrayAsVector()) out += Render(item) + " ";
    return out + "]";
  }
  if (o.isDictionary()) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [k, v] : o.getDictAsMap()) pairs.emplace_back(k, Render(v));
    return RenderDict(pairs);
  }
  // Operators never get here, because handleObject sends them elsewhere.
  return "?";
}

// "op(operand operand)" per operator, with the operator's byte range.
std::vector<std::string> Ours(const std::string& bytes) {
  std::vector<std::string> out;
  for (const ContentOp& op : LexContent(bytes)) {
    std::string line = op.op + "(";
    for (const Operand& o : op.operands) line += Render(o) + " ";
    // E.g. "BT /F1 12 Tf" gives "BT()@0-2" and "Tf(/F1 12 )@3-12"; the range starts at the first
    // operand.
    out.push_back(line + ")@" + std::to_string(op.start) + "-" + std::to_string(op.end));
  }
  return out;
}

// Gathers operands into line_ until an operator arrives, then emits a line in the same form as
// Ours. start_ of -1 means nothing has been seen since the last operator.
class QpdfOps : public QPDFObjectHandle::ParserCallbacks {
 public:
  void handleObject(QPDFObjectHandle obj, size_t offset, size_t length) override {
    // Set by the first operand, or by the operator itself when it has none.
    if (start_ < 0) start_ = static_cast<long>(offset);
    if (!obj.isOperator()) {
      line_ += Render(obj) + " ";
      return;
    }
    // offset + length is the byte just past the operator, which is what op.end holds.
    out.push_back(obj.getOperatorValue() + "(" + line_ + ")@" + std::to_string(start_) + "-" +
                  std::to_string(offset + length));
    line_.clear();
    start_ = -1;
  }
  // Operands left after the last operator are never emitted.
  void handleEOF() override {}
  std::vector<std::string> out;

 private:
  std::string line_;
  long start_ = -1;
};

// The stream needs an owning QPDF, so an empty one is made; suppressing warnings keeps qpdf's
// messages out of the test output.
std::vector<std::string> Theirs(const std::string& bytes) {
  QPDF pdf;
  pdf.emptyPDF();
  pdf.setSuppressWarnings(true);
  QpdfOps ops;
  QPDFObjectHandle::parseContentStream(QPDFObjectHandle::newStream(&pdf, bytes), &ops);
  return ops.out;
}

// Well-formed streams: our operators, operands and byte ranges are qpdf's.
TEST(ContentStreamTest, AgreesWithQpdfOnTrickyStreams) {
  const std::string cases[] = {
      "BT /F1 12 Tf 72 700 Td (Hello) Tj ET",
      "(a (nested (deeper)) b) Tj",
      "(esc \\( \\) \\\\ \\n\\r\\t\\b\\f \\101\\0\\7a \\q) Tj",
      "(line\\\ncontinued and\r\nbreaks\rhere) Tj",
      "<48 65 6C\n6c 6F> Tj <4> Tj <> Tj",
      "[(A) -120.5 (B) .5 (C) -3.] TJ",
      "/F#41#20x 9 Tf /Span <</MCID 3 /Alt (x) /K [1 2]>> BDC EMC",
      "% a comment (with parens\nq 1 0 0 1 0 0 cm% glued\nQ",
      "q[1 2]0 d/GS1 gs(x)Tj<41>Tj[(a)1(b)]TJ Q",
      "1 0 0 1 +5 -0.25 cm true false null 3 BDC",
      "0 g 0.5 0.25 1 rg 0 0 0 1 k /P1 scn",
      "BT\r\n/F1 1 Tf\r\n(a) ' 1 2 (b) \" ET",
      "",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    // Whole vectors are compared, so an extra or missing operator fails the case; the empty stream
    // must give two empty vectors.
    EXPECT_EQ(Ours(c), Theirs(c));
  }
}

// Inline image data is skipped whole, even where it holds the bytes "EI"; qpdf stops at the first
// "EI" it meets, so these are stated by hand.
TEST(ContentStreamTest, InlineImagesAreSkippedWhole) {
  struct Case {
    std::string stream;
    std::string data;  // the image bytes
    std::string next;  // the operator after the image
  };
  const Case cases[] = {
      // Unfiltered, size known: 3 x 2 grey bytes that contain " EI ".
      {"q BI /W 3 /H 2 /CS /G /BPC 8 ID\n EI EI\nEI Q", " EI EI", "Q"},
      // Size known from a colour space: 2 x 1 RGB.
      {"BI /W 2 /H 1 /CS /RGB /BPC 8 ID \x01\x02"
       "EI\x04\x05\x06 EI Q",
       "\x01\x02"
       "EI\x04\x05\x06",
       "Q"},
      // Filtered: the EI followed by binary bytes is data, the one followed by content ends it.
      {"BI /W 9 /H 9 /F /AHx ID 0f EI \xff\xfe ab> EI\nBT (x) Tj ET"s, "0f EI \xff\xfe ab>"s, "BT"},
      // An image at the very end of the stream.
      {"BI /W 1 /H 1 /F /Fl ID xyz EI", "xyz", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    std::vector<ContentOp> ops = LexContent(c.stream);
    // The image data is expected as the EI operator right after ID.
    auto id = std::find_if(ops.begin(), ops.end(), [](const ContentOp& o) { return o.op == "ID"; });
    ASSERT_NE(id, ops.end());
    ASSERT_NE(id + 1, ops.end());
    const ContentOp& image = *(id + 1);
    EXPECT_EQ(image.op, "EI");
    ASSERT_EQ(image.operands.size(), 1u);
    // Compared in hex so a failure prints binary data readably.
    EXPECT_EQ(Hex(image.operands[0].text), Hex(c.data));
    // end points just past the terminating EI, so this checks that the range stops at the real end
    // and not at an EI inside the data.
    EXPECT_EQ(c.stream.substr(image.end - 2, 2), "EI");
    // In the last case the stream ends with EI, so the next operator is compared as "".
    const bool last = id + 2 == ops.end();
    EXPECT_EQ(last ? std::string() : (id + 2)->op, c.next);
  }
}

}  // namespace
}  // namespace velmdoc::engine
