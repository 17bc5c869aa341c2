// The environment of the agent's processes: rebuilt from an allow-list of system variables plus
// the private folders, and the Anthropic-style variables that point the companion at a model
// service.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/layout.h"
#include "core/result.h"

namespace velmdoc::agent {

inline constexpr core::ErrorKind kErrNoAnthropicModels{"Ardel AI 暂无可用能力档位"};

// One entry of the gateway's model list as the agent sees it.
struct OpenKestoModel {
  std::string ModelKey;
  std::string ProviderType;
  std::vector<std::string> ProviderTypes;
};

struct ModelChoice {
  std::vector<std::string> models;
  std::string default_model;
};

bool IsAllowedSystemEnvironmentKey(std::string_view name);

// The allow-listed entries of `env` in their order, then HOME, TMPDIR and the companion's
// variables pointing at the layout's profile and temporary folders.
std::vector<std::string> PrivateEnvironment(const std::vector<std::string>& env,
                                            const Layout& layout);

// Trimmed, non-empty, first occurrence kept.
std::vector<std::string> NormalizeModels(const std::vector<std::string>& models);

bool SupportsAnthropicProtocol(std::string_view model_key, std::string_view provider_type,
                               const std::vector<std::string>& provider_types);

// The gateway's "velm-" models that speak the Anthropic protocol; the default is `preferred`
// when offered, else the first.
core::Result<ModelChoice> SelectAnthropicModels(const std::vector<OpenKestoModel>& models,
                                                std::string_view preferred);

std::string SelectSmallFastModel(const std::vector<std::string>& models,
                                 const std::string& default_model);

using EnvMap = std::map<std::string, std::string>;

// The private environment plus the model service's address, key and models; no proxy
// variables, loopback exempt from any proxy.
core::Result<EnvMap> BuildOpenKestoEnvironment(std::string_view base_url, std::string_view api_key,
                                               const std::vector<std::string>& models,
                                               std::string_view default_model,
                                               const std::vector<std::string>& env,
                                               const Layout& layout);

// Tells the service which wire protocol its model service speaks: "openai" (Chat Completions),
// anything else Anthropic Messages.
void SetModelProtocol(EnvMap& env, std::string_view protocol);

}  // namespace velmdoc::agent
