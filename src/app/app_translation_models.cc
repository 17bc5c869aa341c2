// The translation model catalogue, its selection, the cost estimate and the wallet check.
#include "app/app_translation_models.h"

#include "modelcatalog/catalog.h"
#include "modelcatalog/cost.h"

namespace velmdoc::app {
namespace {

using nlohmann::json;

// Only the key, display name and provider types are passed to the page.
json ModelItemJSON(const modelcatalog::KESTOModelItem& m) {
  return {
      {"modelKey", m.ModelKey}, {"displayName", m.DisplayName}, {"providerTypes", m.ProviderTypes}};
}

json CatalogJSON(const modelcatalog::TranslationModelCatalog& c) {
  return {{"models", c.Models}, {"defaultModel", c.DefaultModel}, {"custom", c.Custom}};
}

}  // namespace

void BindTranslationModels(App& app, bridge::Registry& r, std::string_view service) {
  r.Bind(service, "RevisionListKESTOModels", [&app]() -> core::Result<json> {
    // Listing needs the stored configuration, so a configuration that fails to load fails the call
    // before the gateway is contacted.
    auto cfg = TRY(config::Load());
    json out = json::array();
    for (const auto& m : TRY(modelcatalog::ListGatewayModels(app.CallContext(), cfg))) {
      out.push_back(ModelItemJSON(m));
    }
    return out;
  });
  r.Bind(service, "TranslationModels", [&app]() -> core::Result<json> {
    return CatalogJSON(TRY(modelcatalog::TranslationModels(app.CallContext())));
  });
  r.Bind(service, "SelectTranslationModel", [&app](std::string model) {
    return modelcatalog::SelectTranslationModel(app.CallContext(), model);
  });
  // Takes no call context and no configuration. The estimate depends only on the text it is given.
  r.Bind(service, "EstimateTranslationCost", [](std::string text) {
    auto e = modelcatalog::EstimateTranslationCost(text);
    return json{{"inputChars", e.inputChars},
                {"estimatedCost", e.estimatedCost},
                {"inputPricePerK", e.inputPricePerK},
                {"outputPricePerK", e.outputPricePerK}};
  });
  r.Bind(service, "CheckTranslationAffordable", [&app](std::string text) {
    auto a = modelcatalog::CheckTranslationAffordable(app.CallContext(), text);
    json out = {{"inputChars", a.inputChars},
                {"estimatedCost", a.estimatedCost},
                {"balance", a.balance},
                {"affordable", a.affordable}};
    // The message is added only for an unaffordable result, so an affordable result has no
    // "message" key.
    if (!a.affordable) out["message"] = a.message;
    return out;
  });
  // Record errors are wrapped with the invalid-arguments text, the same way as in the settings
  // models. The JSON string is empty on full success and holds the not-connected notice when the
  // configuration was saved but the agent restart failed.
  r.Bind(service, "SaveModelSettings", [&app](json record) -> core::Result<json> {
    auto cfg = config::FromJSON(record);
    if (!cfg) return core::Fail(core::Error::Wrap(bridge::kErrInvalidArguments.text, cfg.error()));
    return json(TRY(app.SaveModelSettings(*std::move(cfg))));
  });
}

}  // namespace velmdoc::app
