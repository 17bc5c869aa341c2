// A page's content streams as one byte string cut into operators, with each operator's byte
// range, so a rewrite can replace some operators and keep every other byte as it was.
#pragma once

#include <cstddef>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <string>
#include <vector>

namespace velmdoc::engine {

struct ContentOp {
  std::string op;
  std::vector<QPDFObjectHandle> operands;
  std::size_t start = 0;  // first byte of the first operand (or of the operator)
  std::size_t end = 0;    // one past the operator
};

struct PageContent {
  std::string bytes;  // the page's streams joined as qpdf parses them
  std::vector<ContentOp> ops;
};

// Throws qpdf's exceptions; callers turn them into errors.
PageContent ReadPageContent(QPDFPageObjectHelper& page);

}  // namespace velmdoc::engine
