// The models PDF translation may use: the gateway's product family, or the user's own custom
// translation service; and choosing one of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/result.h"

namespace velmdoc::modelcatalog {

inline constexpr core::ErrorKind kErrNotSignedIn{"Ardel AI 未登录，请先登录账号"};
inline constexpr core::ErrorKind kErrModelNotInCatalog{
    "所选模型不属于当前翻译服务，请刷新模型列表"};

// One gateway model.
struct KESTOModelItem {
  std::string ModelKey;
  std::string DisplayName;
  std::vector<std::string> ProviderTypes;

  friend bool operator==(const KESTOModelItem&, const KESTOModelItem&) = default;
};

struct TranslationModelCatalog {
  std::vector<std::string> Models;
  std::string DefaultModel;
  bool Custom = false;

  friend bool operator==(const TranslationModelCatalog&, const TranslationModelCatalog&) = default;
};

// GET "/v1/models" with the stored API key (else the access token), in the gateway's order.
core::Result<std::vector<KESTOModelItem>> ListGatewayModels(const core::Context& ctx,
                                                            const config::Config& cfg);

// The custom translation service's models when it is on; else the gateway's "velm-" models
// that speak the OpenAI protocol, each once.
core::Result<TranslationModelCatalog> BuildCatalog(const core::Context& ctx,
                                                   const config::Config& cfg);

// BuildCatalog of the stored configuration.
core::Result<TranslationModelCatalog> TranslationModels(const core::Context& ctx);

// Stores `model` (trimmed) as the translation model of the current service when the catalogue
// offers it; kErrModelNotInCatalog otherwise.
core::Status SelectTranslationModel(const core::Context& ctx, std::string_view model);

}  // namespace velmdoc::modelcatalog
