/*
 * Builds the list of models PDF translation may choose from, and stores a choice. With a custom
 * translation service on, the list and default come from the configuration. Otherwise
 * ListGatewayModels fetches the gateway's models with a bearer credential, and BuildCatalog keeps
 * the eligible ones. SelectTranslationModel reloads the configuration and rebuilds the catalogue,
 * then saves only a model the catalogue contains.
 */
#include "modelcatalog/catalog.h"

#include <algorithm>

#include "config/model_endpoint.h"
#include "core/strings.h"
#include "kestoapi/client.h"

namespace velmdoc::modelcatalog {
namespace {

using nlohmann::json;

// Returns a decoder that appends each entry of the response's "list" array to *out; a missing list
// appends nothing. A JSON type error becomes a failed status, and entries appended before it stay
// in *out.
kestoapi::Decoder IntoModels(std::vector<KESTOModelItem>* out) {
  return [out](const json& j) -> core::Status {
    try {
      for (const auto& item : j.value("list", json::array())) {
        KESTOModelItem m;
        m.ModelKey = item.value("modelKey", "");
        m.DisplayName = item.value("displayName", "");
        m.ProviderTypes = item.value("providerTypes", std::vector<std::string>{});
        out->push_back(std::move(m));
      }
      return core::Ok();
    } catch (const json::exception& e) {
      return core::Fail(core::Error(e.what()));
    }
  };
}

bool Has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

core::Result<std::vector<KESTOModelItem>> ListGatewayModels(const core::Context& ctx,
                                                            const config::Config& cfg) {
  // The API key wins over the access token whenever it is non-empty, and only the chosen one is
  // trimmed.
  std::string bearer = !cfg.KestoAPIKey.empty() ? cfg.KestoAPIKey : cfg.AccessToken;
  if (bearer.empty()) return core::Fail(kErrNotSignedIn);
  std::vector<KESTOModelItem> models;
  TRY(kestoapi::Client::New(config::GatewayBaseURL(cfg))
          .WithBearer(std::string(core::TrimSpace(bearer)))
          .Do(ctx, "GET", "/v1/models", {}, std::nullopt, IntoModels(&models)));
  return models;
}

core::Result<TranslationModelCatalog> BuildCatalog(const core::Context& ctx,
                                                   const config::Config& cfg) {
  if (cfg.TranslationCustom) {
    config::ModelService service = config::CustomModelEndpoint(cfg, "translation");
    if (service.error) return core::Fail(*service.error);
    return TranslationModelCatalog{config::CustomModels(cfg, "translation"), service.endpoint.Model,
                                   true};
  }
  TranslationModelCatalog catalog;
  for (const auto& m : TRY(ListGatewayModels(ctx, cfg))) {
    std::string key(core::TrimSpace(m.ModelKey));
    // Example: " velm-a " and "velm-a" both trim to "velm-a", and only the first is kept.
    // "other-b" is skipped whatever its provider types.
    if (!key.starts_with("velm-") || Has(catalog.Models, key) ||
        !Has(m.ProviderTypes, "openai_compatible")) {
      continue;
    }
    catalog.Models.push_back(std::move(key));
  }
  catalog.DefaultModel = cfg.PdfTranslatorModel;
  return catalog;
}

core::Result<TranslationModelCatalog> TranslationModels(const core::Context& ctx) {
  return BuildCatalog(ctx, TRY(config::Load()));
}

core::Status SelectTranslationModel(const core::Context& ctx, std::string_view model) {
  config::Config cfg = TRY(config::Load());
  TranslationModelCatalog catalog = TRY(BuildCatalog(ctx, cfg));
  std::string chosen(core::TrimSpace(model));
  if (!Has(catalog.Models, chosen)) return core::Fail(kErrModelNotInCatalog);
  (cfg.TranslationCustom ? cfg.TranslationModel : cfg.PdfTranslatorModel) = chosen;
  return config::Save(cfg);
}

}  // namespace velmdoc::modelcatalog
