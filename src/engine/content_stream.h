// A page's content streams as one byte string cut into operators, with each operator's byte
// range, so a rewrite can replace some operators and keep every other byte as it was.
#pragma once

#include <cstddef>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <string>
#include <string_view>
#include <vector>

namespace velmdoc::engine {

// One operand as the lexer read it: light, with no object model behind it.
struct Operand {
  enum class Kind { kNull, kBool, kNumber, kName, kString, kArray, kDict, kInlineImage, kWord };
  Kind kind = Kind::kNull;
  double number = 0;           // kNumber, kBool (0 or 1)
  std::string text;            // string bytes decoded; a name with its '/'; inline image data
  std::vector<Operand> items;  // array items; a dictionary's keys and values in turn
  std::size_t start = 0;       // byte range in the content
  std::size_t end = 0;

  bool IsNumber() const { return kind == Kind::kNumber; }
  bool IsString() const { return kind == Kind::kString; }
  bool IsName() const { return kind == Kind::kName; }
  bool IsArray() const { return kind == Kind::kArray; }
};

struct ContentOp {
  std::string op;
  std::vector<Operand> operands;
  std::size_t start = 0;  // first byte of the first operand (or of the operator)
  std::size_t end = 0;    // one past the operator
};

struct PageContent {
  std::string bytes;  // the page's streams joined as qpdf gives them
  std::vector<ContentOp> ops;
};

// Cuts content-stream bytes into operators. Never throws: bytes it cannot read become
// operators of their own and are skipped by whoever does not know them.
std::vector<ContentOp> LexContent(std::string_view bytes);

// Throws qpdf's exceptions when the streams cannot be decoded.
PageContent ReadPageContent(QPDFPageObjectHelper& page);
// The same for a form XObject's stream.
PageContent ReadFormContent(QPDFObjectHandle form);

}  // namespace velmdoc::engine
