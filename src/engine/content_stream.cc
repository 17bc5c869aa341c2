/*
 * Splits decoded content-stream bytes into operators, each with its operands and byte range. Lexer
 * walks the text once: ReadObject reads one token or nested array or dictionary, and operands pile
 * up until a bare word arrives, which becomes a ContentOp owning them. An ID operator makes
 * ReadInlineImage skip the raw image bytes and emit them as an extra EI operator, so binary data
 * never reaches the tokenizer. ReadPageContent and ReadFormContent pull the bytes through qpdf
 * into a buffer and lex them, keeping the bytes so the ranges stay meaningful.
 */
#include "engine/content_stream.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <qpdf/Pl_Buffer.hh>
#include <stdexcept>

namespace velmdoc::engine {
namespace {

// NUL counts as white space, as PDF syntax has it.
bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}
bool IsDelimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '/' || c == '%';
}
// '#' is regular, so a name keeps its #xx escapes for ReadName to decode.
bool IsRegular(char c) { return !IsSpace(c) && !IsDelimiter(c); }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // first remembers where the pending operands began, so each op's range covers its operands as
  // well as its operator. Operands at the end with no operator after them produce no op.
  std::vector<ContentOp> Run() {
    std::vector<ContentOp> ops;
    std::vector<Operand> operands;
    std::size_t first = kNone;
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size()) break;
      const std::size_t at = pos_;
      if (first == kNone) first = at;
      Operand o = ReadObject();
      if (o.kind != Operand::Kind::kWord) {
        operands.push_back(std::move(o));
        continue;
      }
      ContentOp op{std::move(o.text), std::move(operands), first, pos_};
      operands.clear();
      first = kNone;
      const bool image = op.op == "ID";
      ops.push_back(std::move(op));
      // The image data follows ID directly and is not tokenized. ID's operands are the key/value
      // pairs read between BI and ID.
      if (image) ops.push_back(ReadInlineImage(ops.back().operands));
    }
    return ops;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // A '%' comment runs to the end of the line and counts as white space; the line break itself is
  // skipped on the next pass.
  void SkipSpace() {
    while (pos_ < s_.size()) {
      if (IsSpace(s_[pos_])) {
        ++pos_;
      } else if (s_[pos_] == '%') {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else {
        return;
      }
    }
  }

  // Callers call this only while pos_ is before the end; start and end record the token's byte
  // range.
  Operand ReadObject() {
    Operand o;
    o.start = pos_;
    const char c = s_[pos_];
    if (c == '(') {
      o.kind = Operand::Kind::kString;
      o.text = ReadLiteral();
    } else if (c == '<' && Peek(1) == '<') {
      pos_ += 2;
      o.kind = Operand::Kind::kDict;
      // A dictionary's items are keys and values in turn, not paired up. Nested arrays and
      // dictionaries recurse through ReadObject.
      o.items = ReadUntil(">>");
    } else if (c == '<') {
      o.kind = Operand::Kind::kString;
      o.text = ReadHex();
    } else if (c == '[') {
      ++pos_;
      o.kind = Operand::Kind::kArray;
      o.items = ReadUntil("]");
    } else if (c == '/') {
      o.kind = Operand::Kind::kName;
      o.text = ReadName();
    } else if (IsRegular(c)) {
      ReadWord(o);
    } else {
      // A stray ')', '>', ']', '{' or '}' stands for itself, as an operator nobody knows.
      o.kind = Operand::Kind::kWord;
      o.text.assign(1, c);
      ++pos_;
    }
    o.end = pos_;
    return o;
  }

  // Past the end reads as '\0', which IsSpace counts as white space, so lookahead off the end
  // never matches a token character.
  char Peek(std::size_t ahead) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  // An unterminated array or dictionary ends at the end of the input, holding what was read so
  // far.
  std::vector<Operand> ReadUntil(std::string_view close) {
    std::vector<Operand> items;
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size()) return items;
      if (s_.substr(pos_, close.size()) == close) {
        pos_ += close.size();
        return items;
      }
      if (s_[pos_] == ']' || s_[pos_] == '>') {  // the wrong closer ends it as well
        ++pos_;
        return items;
      }
      items.push_back(ReadObject());
    }
  }

  // Balanced parentheses inside stay in the text: "(a(b)c)" gives "a(b)c". An unterminated string
  // runs to the end of the input.
  std::string ReadLiteral() {
    std::string out;
    int depth = 0;
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        // The post-decrement check is true only for the parenthesis that closes the string itself.
        if (depth-- == 0) return out;
      } else if (c == '\\') {
        ReadEscape(out);
        continue;
      } else if (c == '\r') {
        // An end of line inside a string is one newline, whatever its bytes.
        if (Peek(0) == '\n') ++pos_;
        c = '\n';
      }
      out += c;
    }
    return out;
  }

  // Runs after the backslash has been consumed. An unknown escape keeps its character and drops
  // the backslash, so "\(" gives "(". A backslash before a line break joins the two lines.
  void ReadEscape(std::string& out) {
    if (pos_ >= s_.size()) return;
    char c = s_[pos_++];
    switch (c) {
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case '\r':
        if (Peek(0) == '\n') ++pos_;
        return;
      case '\n':
        return;
      default:
        break;
    }
    if (c < '0' || c > '7') {
      out += c;
      return;
    }
    int value = c - '0';
    // Up to three octal digits are read: "\0053" is byte 5 followed by '3'. Values over 255 keep
    // only their low byte.
    for (int i = 0; i < 2 && Peek(0) >= '0' && Peek(0) <= '7'; ++i) {
      value = value * 8 + (s_[pos_++] - '0');
    }
    out += static_cast<char>(value & 0xff);
  }

  // Bytes that are not hex digits, white space included, are skipped. An odd final digit gets a
  // zero low nibble: "<4E6F7>" gives "No" and then 0x70.
  std::string ReadHex() {
    std::string out;
    int high = -1;
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '>') {
      int v = HexValue(s_[pos_++]);
      if (v < 0) continue;
      if (high < 0) {
        high = v;
      } else {
        out += static_cast<char>(high << 4 | v);
        high = -1;
      }
    }
    // The closing '>' is consumed when present; an unterminated hex string ends at the end of the
    // input.
    if (pos_ < s_.size()) ++pos_;
    if (high >= 0) out += static_cast<char>(high << 4);
    return out;
  }

  // The leading '/' is kept. "#20" becomes the byte 0x20, so "/A#20B" reads "/A B"; a '#' without
  // two hex digits after it stays as it is.
  std::string ReadName() {
    std::string out = "/";
    ++pos_;
    while (pos_ < s_.size() && IsRegular(s_[pos_])) {
      char c = s_[pos_++];
      int hi = c == '#' ? HexValue(Peek(0)) : -1;
      int lo = hi >= 0 ? HexValue(Peek(1)) : -1;
      if (lo >= 0) {
        c = static_cast<char>(hi << 4 | lo);
        pos_ += 2;
      }
      out += c;
    }
    return out;
  }

  void ReadWord(Operand& o) {
    const std::size_t from = pos_;
    while (pos_ < s_.size() && IsRegular(s_[pos_])) ++pos_;
    std::string_view word = s_.substr(from, pos_ - from);
    // Numbers are tried first, so "1" is a number, while "1.2.3" or "-" fall through to words and
    // so become operators.
    if (ParseNumber(word, o.number)) {
      o.kind = Operand::Kind::kNumber;
    } else if (word == "true" || word == "false") {
      o.kind = Operand::Kind::kBool;
      o.number = word == "true";
    } else if (word == "null") {
      o.kind = Operand::Kind::kNull;
    } else {
      o.kind = Operand::Kind::kWord;
      o.text = word;
    }
  }

  // Plain reals only, with no exponent. "-12.5" gives value 125 and scale 0.1, so -12.5. ".5" and
  // "+3" are accepted; a second '.' is not.
  static bool ParseNumber(std::string_view w, double& out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) negative = w[i++] == '-';
    bool digits = false, dot = false;
    double value = 0, scale = 1;
    for (; i < w.size(); ++i) {
      if (w[i] == '.' && !dot) {
        dot = true;
      } else if (w[i] >= '0' && w[i] <= '9') {
        digits = true;
        if (dot) scale /= 10;
        value = value * 10 + (w[i] - '0');
      } else {
        return false;
      }
    }
    if (!digits) return false;
    out = (negative ? -value : value) * scale;
    return true;
  }

  // The bytes after ID up to the EI that ends them, as one "EI" operator with the data.
  ContentOp ReadInlineImage(const std::vector<Operand>& dict) {
    ContentOp op;
    op.op = "EI";
    // One white-space byte after ID separates the operator from the data and is not part of the
    // data.
    if (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
    const std::size_t data = pos_;
    std::size_t end = FindImageEnd(ExpectedImageSize(dict));
    Operand image;
    image.kind = Operand::Kind::kInlineImage;
    image.start = data;
    image.end = end;
    // White space before EI is trimmed from the data, but image.end still points at the EI.
    image.text = s_.substr(data, end - data);
    while (!image.text.empty() && IsSpace(image.text.back())) image.text.pop_back();
    op.start = data;
    // Reading resumes after "EI". The min keeps pos_ in range when no EI was found and end is the
    // input size.
    pos_ = std::min(s_.size(), end + 2);
    op.end = pos_;
    op.operands.push_back(std::move(image));
    return op;
  }

  // Where "EI" starts: right after the data when its size is known and an EI stands there,
  // else the first EI between white space that is followed by plain content.
  std::size_t FindImageEnd(std::size_t expected) const {
    // The computed size is used only when an EI mark stands right after the data, allowing white
    // space in between.
    if (expected != kNone) {
      std::size_t at = pos_ + expected;
      while (at < s_.size() && IsSpace(s_[at])) ++at;
      if (IsEndMark(at)) return at;
    }
    for (std::size_t at = pos_; at + 1 < s_.size(); ++at) {
      // Otherwise the EI must follow white space and be followed by printable text, so an "EI"
      // that happens to occur inside binary data is passed over.
      if (at > pos_ && IsSpace(s_[at - 1]) && IsEndMark(at) && PlainAfter(at + 2)) return at;
    }
    // When no end is found, the rest of the stream is taken as image data.
    return s_.size();
  }

  bool IsEndMark(std::size_t at) const {
    // EI must be a whole word: "EIx" does not end the image.
    return at + 1 < s_.size() && s_[at] == 'E' && s_[at + 1] == 'I' &&
           (at + 2 == s_.size() || !IsRegular(s_[at + 2]));
  }

  // Image bytes seldom look like text for long; content does.
  bool PlainAfter(std::size_t from) const {
    // Up to 48 bytes are checked. Fewer bytes at the end of the input still count as plain, and so
    // does no byte at all when EI is last.
    std::size_t stop = std::min(s_.size(), from + 48);
    for (std::size_t i = from; i < stop; ++i) {
      auto c = static_cast<unsigned char>(s_[i]);
      if (c > 126 || (c < 32 && !IsSpace(s_[i]))) return false;
    }
    return true;
  }

  // Unfiltered images: rows of width * components * bits, rounded up to bytes.
  static std::size_t ExpectedImageSize(const std::vector<Operand>& dict) {
    double width = -1, height = -1, bits = 8, components = 1;
    bool filtered = false, mask = false;
    // Keys and values alternate, and both the abbreviated and the full key names are read.
    for (std::size_t i = 0; i + 1 < dict.size(); i += 2) {
      const std::string& key = dict[i].text;
      const Operand& v = dict[i + 1];
      if (key == "/W" || key == "/Width") width = v.number;
      if (key == "/H" || key == "/Height") height = v.number;
      if (key == "/BPC" || key == "/BitsPerComponent") bits = v.number;
      // Any filter makes the encoded size unknown, except an empty filter array.
      if (key == "/F" || key == "/Filter") filtered = !(v.IsArray() && v.items.empty());
      if (key == "/IM" || key == "/ImageMask") mask = v.kind == Operand::Kind::kBool && v.number;
      if (key == "/CS" || key == "/ColorSpace") components = Components(v);
    }
    // An unknown width or height, or a colour space from resources, leaves the size unknown, and
    // the scan for EI decides instead.
    if (filtered || width <= 0 || height <= 0 || components <= 0) return kNone;
    if (mask) bits = components = 1;
    // Example: width 10, RGB and 8 bits give ceil(240/8) = 30 bytes a row, and times height 5 that
    // is 150. An image mask 10 wide gives ceil(10/8) = 2 bytes a row.
    auto row = static_cast<std::size_t>(std::ceil(width * components * bits / 8));
    return row * static_cast<std::size_t>(height);
  }

  static double Components(const Operand& cs) {
    const std::string& n = cs.text;
    if (n == "/RGB" || n == "/DeviceRGB" || n == "/CalRGB") return 3;
    if (n == "/CMYK" || n == "/DeviceCMYK") return 4;
    if (n == "/G" || n == "/DeviceGray" || n == "/I" || n == "/Indexed" || n == "/CalGray")
      return 1;
    // An indexed colour space in array form has one component, whatever its base.
    if (cs.IsArray() && !cs.items.empty() &&
        (cs.items[0].text == "/I" || cs.items[0].text == "/Indexed")) {
      return 1;
    }
    return -1;  // a named resource: its size is unknown here
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Collects what the callback writes into a qpdf buffer. getBuffer hands over a new Buffer, which
// the unique_ptr frees.
std::string PipeToString(const std::function<void(Pipeline*)>& pipe) {
  Pl_Buffer buffer("content");
  pipe(&buffer);
  std::unique_ptr<Buffer> bytes(buffer.getBuffer());
  return std::string(reinterpret_cast<const char*>(bytes->getBuffer()), bytes->getSize());
}

}  // namespace

std::vector<ContentOp> LexContent(std::string_view bytes) { return Lexer(bytes).Run(); }

PageContent ReadPageContent(QPDFPageObjectHelper& page) {
  PageContent content;
  // pipeContents joins all of the page's content streams, so the op ranges refer to the joined
  // bytes.
  content.bytes = PipeToString([&](Pipeline* p) { page.pipeContents(p); });
  content.ops = LexContent(content.bytes);
  return content;
}

PageContent ReadFormContent(QPDFObjectHandle form) {
  PageContent content;
  content.bytes = PipeToString([&](Pipeline* p) {
    // qpdf_dl_generalized removes the stream's common filters. A false result means the data could
    // not be decoded, and that becomes an exception here.
    if (!form.pipeStreamData(p, 0, qpdf_dl_generalized)) {
      throw std::runtime_error("form content cannot be decoded");
    }
  });
  content.ops = LexContent(content.bytes);
  return content;
}

}  // namespace velmdoc::engine
