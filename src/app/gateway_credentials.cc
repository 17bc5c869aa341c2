/*
 * Pairs the gateway auth's API key and base URL with the configured PDF translator model; either
 * lookup's error is returned unchanged.
 */
#include "app/gateway_credentials.h"

#include "config/config.h"
#include "kestoapi/credentials.h"

namespace velmdoc::app {

core::Result<pdftranslator::EngineCredentials> GatewayTranslationCredentials() {
  kestoapi::GatewayAuth auth = TRY(kestoapi::KestoGatewayAuth());
  config::Config cfg = TRY(config::Load());
  return pdftranslator::EngineCredentials{auth.APIKey, auth.BaseURL, cfg.PdfTranslatorModel};
}

}  // namespace velmdoc::app
