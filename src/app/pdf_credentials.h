// Which model service PDF translation runs against, and the engine settings of a submission.
#pragma once

#include <mutex>
#include <optional>

#include "config/config.h"
#include "core/error.h"
#include "core/result.h"
#include "pdftranslator/runner.h"
#include "pdftranslator/types.h"

namespace velmdoc::app {

inline constexpr core::ErrorKind kErrAuthRequired{
    "auth_required: please configure a KESTO API key in Velmdoc settings (KESTO account)",
    "auth_required"};

// The custom translation service when one is on, else the gateway's credentials.
[[nodiscard]] core::Result<pdftranslator::EngineCredentials> TranslationCredentials();

// kErrAuthRequired when TranslationCredentials fails.
[[nodiscard]] core::Status CheckKestoCredentials();

// The answer of CheckKestoCredentials, kept until Refresh: the loopback API's health route
// asks it on every call, and loading the configuration decrypts it.
class CredentialsStatus {
 public:
  CredentialsStatus() { Refresh(); }
  void Refresh();
  [[nodiscard]] core::Status Check() const;

 private:
  mutable std::mutex mu_;
  std::optional<core::Error> missing_;  // guarded by mu_
};

// The engine settings of `cfg`, with the provider identity of the service the job will use,
// normalized.
pdftranslator::EngineOptions EngineOptionsFromConfig(const config::Config& cfg);

// The engine options a submission records: the stored configuration's, else a Next engine's.
pdftranslator::EngineOptions LoadPDFTranslatorEngine();

// The output kinds of a submission that names none: the configured default decides.
std::vector<std::string> DefaultOutputKinds(const pdftranslator::EngineOptions& engine);

}  // namespace velmdoc::app
