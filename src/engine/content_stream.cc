#include "engine/content_stream.h"

#include <memory>
#include <optional>
#include <qpdf/Pl_Buffer.hh>

namespace velmdoc::engine {
namespace {

class Collector : public QPDFObjectHandle::ParserCallbacks {
 public:
  explicit Collector(PageContent& out) : out_(out) {}

  void handleObject(QPDFObjectHandle obj, size_t offset, size_t length) override {
    if (!pending_start_) pending_start_ = offset;
    if (obj.isOperator()) {
      ContentOp op;
      op.op = obj.getOperatorValue();
      op.operands = std::move(operands_);
      op.start = *pending_start_;
      op.end = offset + length;
      out_.ops.push_back(std::move(op));
      operands_.clear();
      pending_start_.reset();
      return;
    }
    operands_.push_back(obj);
  }
  void handleEOF() override {}

 private:
  PageContent& out_;
  std::vector<QPDFObjectHandle> operands_;
  std::optional<size_t> pending_start_;
};

}  // namespace

PageContent ReadPageContent(QPDFPageObjectHelper& page) {
  PageContent content;
  Pl_Buffer buffer("page content");
  page.pipeContents(&buffer);
  std::unique_ptr<Buffer> bytes(buffer.getBuffer());
  content.bytes.assign(reinterpret_cast<const char*>(bytes->getBuffer()), bytes->getSize());
  Collector collector(content);
  page.parseContents(&collector);
  return content;
}

}  // namespace velmdoc::engine
