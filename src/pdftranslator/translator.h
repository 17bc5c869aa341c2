// Batch translation for the staged pipeline. The engine path never uses it.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "pdftranslator/artifacts.h"

namespace velmdoc::pdftranslator {

struct BatchRequest {
  std::string JobID;
  std::string SourceLanguage;
  std::string TargetLanguage;
  std::vector<UnitRecord> Units;
  std::string Glossary;
};

struct BatchResult {
  std::vector<TranslationRecord> Translations;
  double ChargedAmount = 0;
};

class Translator {
 public:
  virtual ~Translator() = default;
  virtual core::Result<BatchResult> TranslateBatch(const core::Context& ctx,
                                                   const BatchRequest& request) = 0;
};

// The translator the engine-driven module is built with: it rejects every batch.
class NoopTranslator final : public Translator {
 public:
  core::Result<BatchResult> TranslateBatch(const core::Context& ctx,
                                           const BatchRequest& request) override;
};

}  // namespace velmdoc::pdftranslator
