/*
 * Resolves and checks the user's own model service for the "agent" or "translation" use. FieldsFor
 * maps the use to that use's Config members, and Resolve trims them, then checks the URL, the API
 * key and optionally the model, returning the first failure found. Changing the order of the
 * checks changes which error the user sees. NormalizeModelSettings rewrites each stored model list
 * to CustomModels' output.
 */
#include "config/model_endpoint.h"

#include <algorithm>

#include "config/url.h"
#include "core/strings.h"

namespace velmdoc::config {
namespace {

// The pointers borrow from the Config passed to FieldsFor and must not outlive it.
struct UseFields {
  bool custom;
  const std::string* base_url;
  const std::string* api_key;
  const std::string* model;
  const std::vector<std::string>* models;
};

std::optional<UseFields> FieldsFor(const Config& cfg, std::string_view use) {
  if (use == "agent") {
    return UseFields{cfg.AgentCustom, &cfg.AgentBaseURL, &cfg.AgentAPIKey, &cfg.AgentModel,
                     &cfg.AgentModels};
  }
  if (use == "translation") {
    return UseFields{cfg.TranslationCustom, &cfg.TranslationBaseURL, &cfg.TranslationAPIKey,
                     &cfg.TranslationModel, &cfg.TranslationModels};
  }
  return std::nullopt;
}

ModelService Failed(ModelEndpoint endpoint, const core::ErrorKind& kind) {
  return ModelService{std::move(endpoint), true, core::Error(kind)};
}

// Rules shared by both resolutions; `model_rules` adds the choice of a listed model.
ModelService Resolve(const Config& cfg, std::string_view use, bool model_rules) {
  auto fields = FieldsFor(cfg, use);
  // An unknown use is the one failure reported with enabled false.
  if (!fields) return ModelService{{}, false, core::Error(kErrUnknownModelUse)};
  // With the custom flag off, no field is checked, even an invalid one.
  if (!fields->custom) return ModelService{};

  ModelEndpoint endpoint;
  endpoint.BaseURL = std::string(core::TrimRightChar(core::TrimSpace(*fields->base_url), '/'));
  endpoint.APIKey = std::string(core::TrimSpace(*fields->api_key));
  endpoint.Model = std::string(core::TrimSpace(*fields->model));

  auto url = internal::ParseURL(endpoint.BaseURL);
  if (!url || url->host.empty() || url->has_userinfo || url->has_query || url->has_fragment) {
    return Failed(std::move(endpoint), kErrInvalidModelURL);
  }
  // Plain HTTP is accepted only for a host that IsLoopbackHost accepts; any other scheme fails.
  bool plain_http_ok = url->scheme == "http" && internal::IsLoopbackHost(url->host);
  if (url->scheme != "https" && !plain_http_ok) {
    return Failed(std::move(endpoint), kErrModelURLNotHTTPS);
  }
  if (endpoint.APIKey.empty()) return Failed(std::move(endpoint), kErrMissingModelAPIKey);
  if (endpoint.APIKey.find_first_of("\r\n") != std::string::npos) {
    return Failed(std::move(endpoint), kErrInvalidModelAPIKey);
  }
  if (!model_rules) return ModelService{std::move(endpoint), true, std::nullopt};

  std::vector<std::string> models = CustomModels(cfg, use);
  std::string chosen = endpoint.Model;
  // With Model "" and list ["m1","m2"], the choice is "m1".
  if (chosen.empty() && !models.empty()) chosen = models.front();
  if (chosen.empty()) return Failed(std::move(endpoint), kErrNoModel);
  // Because CustomModels falls back to the default when the list is empty, a default with an empty
  // list always passes. Model "x" with list ["a"] fails.
  if (std::find(models.begin(), models.end(), chosen) == models.end()) {
    return Failed(std::move(endpoint), kErrModelNotInList);
  }
  endpoint.Model = std::move(chosen);
  return ModelService{std::move(endpoint), true, std::nullopt};
}

void NormalizeUse(std::string& model, std::vector<std::string>& list,
                  std::vector<std::string> normalized) {
  list = std::move(normalized);
  model = std::string(core::TrimSpace(model));
  if (model.empty() && !list.empty()) model = list.front();
}

}  // namespace

std::vector<std::string> CustomModels(const Config& cfg, std::string_view use) {
  auto fields = FieldsFor(cfg, use);
  if (!fields) return {};
  // Copied so that the fallback below never touches cfg. Models [" a","a",""] give ["a"]; an empty
  // list with an empty default gives [].
  std::vector<std::string> source = *fields->models;
  if (source.empty()) source.push_back(*fields->model);
  std::vector<std::string> out;
  for (const std::string& entry : source) {
    std::string id(core::TrimSpace(entry));
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

ModelService CustomModelEndpoint(const Config& cfg, std::string_view use) {
  return Resolve(cfg, use, /*model_rules=*/true);
}

ModelService CustomModelService(const Config& cfg, std::string_view use) {
  return Resolve(cfg, use, /*model_rules=*/false);
}

std::string NormalizeAgentProtocol(std::string_view protocol) {
  bool openai = core::AsciiLower(core::TrimSpace(protocol)) == kAgentProtocolOpenAI;
  return std::string(openai ? kAgentProtocolOpenAI : kAgentProtocolAnthropic);
}

Config NormalizeModelSettings(Config cfg) {
  cfg.AgentProtocol = NormalizeAgentProtocol(cfg.AgentProtocol);
  // Both lists are computed before either NormalizeUse call changes cfg.
  std::vector<std::string> agent = CustomModels(cfg, "agent");
  std::vector<std::string> translation = CustomModels(cfg, "translation");
  NormalizeUse(cfg.AgentModel, cfg.AgentModels, std::move(agent));
  NormalizeUse(cfg.TranslationModel, cfg.TranslationModels, std::move(translation));
  return cfg;
}

}  // namespace velmdoc::config
