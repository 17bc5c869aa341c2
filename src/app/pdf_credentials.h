// Which model service PDF translation runs against, and the engine settings of a submission.
#pragma once

#include "core/error.h"
#include "core/result.h"
#include "pdftranslator/runner.h"
#include "pdftranslator/types.h"

namespace velmdoc::app {

inline constexpr core::ErrorKind kErrAuthRequired{
    "auth_required: please configure a KESTO API key in Velmdoc settings (KESTO account)",
    "auth_required"};

// The custom translation service when one is on, else the gateway's credentials.
core::Result<pdftranslator::EngineCredentials> TranslationCredentials();

// kErrAuthRequired when TranslationCredentials fails.
core::Status CheckKestoCredentials();

// The engine options a submission records: the stored configuration's, else a Next engine's.
pdftranslator::EngineOptions LoadPDFTranslatorEngine();

// The output kinds of a submission that names none: the configured default decides.
std::vector<pdftranslator::ResultKind> DefaultOutputKinds(
    const pdftranslator::EngineOptions& engine);

}  // namespace velmdoc::app
