#include "app/pdf_credentials.h"

#include "app/gateway_credentials.h"
#include "config/config.h"
#include "config/model_endpoint.h"
#include "core/strings.h"
#include "pdftranslator/engine_options.h"

namespace velmdoc::app {

core::Result<pdftranslator::EngineCredentials> TranslationCredentials() {
  config::Config cfg = TRY(config::Load());
  config::ModelService custom = config::CustomModelEndpoint(cfg, "translation");
  if (custom.error) return core::Fail(*custom.error);
  if (custom.enabled) {
    return pdftranslator::EngineCredentials{custom.endpoint.APIKey, custom.endpoint.BaseURL,
                                            custom.endpoint.Model};
  }
  return GatewayTranslationCredentials();
}

core::Status CheckKestoCredentials() {
  if (!TranslationCredentials()) return core::Fail(kErrAuthRequired);
  return core::Ok();
}

pdftranslator::EngineOptions LoadPDFTranslatorEngine() {
  return pdftranslator::LoadEngineOptions();
}

std::vector<pdftranslator::ResultKind> DefaultOutputKinds(
    const pdftranslator::EngineOptions& engine) {
  const std::string& kind = engine.DefaultOutputKind;
  if (kind == pdftranslator::kResultBilingual || kind == pdftranslator::kResultTranslated) {
    return {kind};
  }
  return {std::string(pdftranslator::kResultTranslated),
          std::string(pdftranslator::kResultBilingual)};
}

}  // namespace velmdoc::app
