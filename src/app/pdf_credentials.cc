/*
 * Chooses the credentials for PDF translation: the custom translation endpoint when it is enabled,
 * else the gateway's. CredentialsStatus caches whether they can be had. The stored configuration
 * is also turned into normalized engine options and default output kinds for a submission.
 */
#include "app/pdf_credentials.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "app/gateway_credentials.h"
#include "config/config.h"
#include "config/model_endpoint.h"
#include "core/strings.h"

namespace velmdoc::app {

core::Result<pdftranslator::EngineCredentials> TranslationCredentials() {
  config::Config cfg = TRY(config::Load());
  config::ModelService custom = config::CustomModelEndpoint(cfg, "translation");
  // A misconfigured custom endpoint fails outright; it does not fall back to the gateway.
  if (custom.error) return core::Fail(*custom.error);
  if (custom.enabled) {
    return pdftranslator::EngineCredentials{custom.endpoint.APIKey, custom.endpoint.BaseURL,
                                            custom.endpoint.Model};
  }
  return GatewayTranslationCredentials();
}

core::Status CheckKestoCredentials() {
  // Any failure is replaced by kErrAuthRequired, whatever its cause, so the original error is not
  // passed on.
  if (!TranslationCredentials()) return core::Fail(kErrAuthRequired);
  return core::Ok();
}

void CredentialsStatus::Refresh() {
  // The check runs before the lock is taken, so a slow configuration load never blocks Check
  // callers; only the stored outcome is swapped under mu_.
  auto checked = CheckKestoCredentials();
  std::lock_guard lock(mu_);
  if (checked) {
    missing_.reset();
  } else {
    missing_ = checked.error();
  }
}

core::Status CredentialsStatus::Check() const {
  std::lock_guard lock(mu_);
  if (missing_) return core::Fail(*missing_);
  return core::Ok();
}

namespace {

int ClampInt(std::int64_t v) {
  // Out-of-range settings saturate rather than wrap: 5,000,000,000 becomes INT_MAX and
  // -5,000,000,000 becomes INT_MIN.
  return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

}  // namespace

pdftranslator::EngineOptions EngineOptionsFromConfig(const config::Config& cfg) {
  pdftranslator::EngineOptions o;
  o.Kind = cfg.PdfTranslatorEngineKind;
  o.LayoutMode = cfg.PdfTranslatorLayoutMode;
  o.GlossaryText = cfg.PdfTranslatorGlossary;
  o.CompatEnhanced = cfg.PdfTranslatorCompat;
  o.ScanHint = cfg.PdfTranslatorScanPolicy;
  o.TranslateTable = cfg.PdfTranslatorTranslateTable;
  o.NoWatermark = cfg.PdfTranslatorNoWatermark;
  o.OCRWorkaround = cfg.PdfTranslatorOCRWorkaround;
  o.AutoGlossary = cfg.PdfTranslatorAutoGlossary;
  o.RequestConcurrency = ClampInt(cfg.PdfTranslatorRequestConcurrency);
  o.RequestTimeoutSec = ClampInt(cfg.PdfTranslatorRequestTimeoutSec);
  o.QPS = ClampInt(cfg.PdfTranslatorQPS);
  o.CustomFont = cfg.PdfTranslatorCustomFont;
  o.DefaultOutputKind = cfg.PdfTranslatorOutputKind;
  o.TimeoutSec = ClampInt(cfg.PdfTranslatorTimeoutSec);
  // The base URL only decides the provider id. With a custom translation service, its base URL and
  // its space-trimmed model replace the gateway's.
  std::string base_url = config::GatewayBaseURL(cfg);
  o.Model = cfg.PdfTranslatorModel;
  if (cfg.TranslationCustom) {
    base_url = cfg.TranslationBaseURL;
    o.Model = core::TrimASCIISpace(cfg.TranslationModel);
  }
  o.ProviderID = pdftranslator::ProviderID(base_url);
  return o.Normalized();
}

pdftranslator::EngineOptions LoadPDFTranslatorEngine() {
  auto cfg = config::Load();
  // An unloadable configuration still yields usable options: defaults with the Next engine kind,
  // normalized.
  if (!cfg) {
    pdftranslator::EngineOptions fallback;
    fallback.Kind = std::string(pdftranslator::kEngineKindNext);
    return fallback.Normalized();
  }
  return EngineOptionsFromConfig(*cfg);
}

std::vector<std::string> DefaultOutputKinds(const pdftranslator::EngineOptions& engine) {
  const std::string& kind = engine.DefaultOutputKind;
  // A default of exactly the bilingual or the translated kind yields only that kind; any other
  // value, empty included, yields both, translated first.
  if (kind == pdftranslator::kResultBilingual || kind == pdftranslator::kResultTranslated) {
    return {kind};
  }
  return {std::string(pdftranslator::kResultTranslated),
          std::string(pdftranslator::kResultBilingual)};
}

}  // namespace velmdoc::app
