// The gateway API key the translator and the agent reach models with: verified against the
// account's key list and created when missing.
#pragma once

#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/result.h"

namespace velmdoc::kestoapi {

inline constexpr core::ErrorKind kErrKeyDisabled{"当前模型访问凭据已停用，请在账户设置中处理"};
inline constexpr core::ErrorKind kErrNoKeyReturned{"服务未返回模型访问凭据，请重试"};
inline constexpr core::ErrorKind kErrAccountChanged{"账户配置已变化，请重试连接"};
inline constexpr core::ErrorKind kErrGatewayKeyMissing{
    "Ardel AI API Key 未配置，请先登录Ardel账户"};

// The name every key made here carries on the gateway.
inline constexpr const char* kKeyName = "Velmdoc";

// Returns the configuration with a usable kesto_api_key: the stored one when the key list shows
// it active, else a newly created and saved one. Callers run one after another.
core::Result<config::Config> EnsureGatewayCredentials(const core::Context& ctx);

struct GatewayAuth {
  std::string BaseURL;
  std::string APIKey;
};

// EnsureGatewayCredentials, then the gateway base URL and the key.
core::Result<GatewayAuth> KestoGatewayAuth();

// What logs may show of a key: its first ten characters and "...".
std::string KeyPrefixForLog(const std::string& key);

}  // namespace velmdoc::kestoapi
