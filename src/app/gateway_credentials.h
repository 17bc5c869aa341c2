// The gateway credentials PDF translation runs with when no custom translation service is on.
#pragma once

#include "core/result.h"
#include "pdftranslator/runner.h"

namespace velmdoc::app {

// The verified (or newly made) gateway API key, the gateway address and the configured
// translation model.
core::Result<pdftranslator::EngineCredentials> GatewayTranslationCredentials();

}  // namespace velmdoc::app
