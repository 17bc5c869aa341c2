/*
 * Builds a job's EngineOptions from a loaded configuration. It copies the pdftranslator settings
 * and saturates the 64-bit numbers into int. The model and provider identity come from either the
 * gateway or a custom translation service, and the result is normalized.
 */
#include "pdftranslator/engine_options.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "core/strings.h"

namespace velmdoc::pdftranslator {
namespace {

// Saturates instead of truncating, e.g. 5000000000 becomes INT_MAX (2147483647).
int ClampInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

}  // namespace

EngineOptions EngineOptionsFromConfig(const config::Config& cfg) {
  EngineOptions o;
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
  std::string base_url = config::GatewayBaseURL(cfg);
  o.Model = cfg.PdfTranslatorModel;
  // A custom translation service replaces the gateway URL and the configured model with its own
  // URL and trimmed model; ProviderID is derived from whichever URL remains.
  if (cfg.TranslationCustom) {
    base_url = cfg.TranslationBaseURL;
    o.Model = core::TrimASCIISpace(cfg.TranslationModel);
  }
  o.ProviderID = ProviderID(base_url);
  return o.Normalized();
}

EngineOptions LoadEngineOptions() {
  auto cfg = config::Load();
  // A load failure is not reported; the caller gets normalized Next-kind options instead.
  if (!cfg) {
    EngineOptions fallback;
    fallback.Kind = std::string(kEngineKindNext);
    return fallback.Normalized();
  }
  return EngineOptionsFromConfig(*cfg);
}

}  // namespace velmdoc::pdftranslator
