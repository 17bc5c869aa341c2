// An opened source PDF: qpdf for the content streams and fonts; poppler for the characters of
// pages whose fonts cannot say what their codes mean.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "engine/page_model.h"

class QPDF;

namespace velmdoc::engine {

class SourceDocument {
 public:
  // kErrEncrypted, kErrDamaged or kErrNoPages when the file cannot be translated.
  static core::Result<std::unique_ptr<SourceDocument>> Open(const std::string& path);
  ~SourceDocument();

  int page_count() const;
  // Glyphs of one page with text, font, size, colour and their content-stream source.
  core::Result<PageModel> ParsePage(int index);
  // The document the writer changes in place.
  QPDF& qpdf();

 private:
  struct Impl;
  explicit SourceDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// User space to display space (top-left origin, y down) for a crop box and a /Rotate value.
Matrix DisplayMatrix(const Rect& crop_box, int rotate);

}  // namespace velmdoc::engine
