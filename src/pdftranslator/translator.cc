/*
 * NoopTranslator fails every TranslateBatch call with the same fixed error, ignoring both the
 * context and the request.
 */
#include "pdftranslator/translator.h"

namespace velmdoc::pdftranslator {

core::Result<BatchResult> NoopTranslator::TranslateBatch(const core::Context& ctx,
                                                         const BatchRequest& request) {
  return core::Fail(
      core::Error("pdftranslator: TranslateBatch unused under PDFMathTranslate engines"));
}

}  // namespace velmdoc::pdftranslator
