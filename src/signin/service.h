// Signing in to the gateway (browser through the gateway's page or Google, e-mail and password,
// registration by code) and the session that follows: saved tokens, refresh, state, sign-out.
// Every sign-in ends the same way: tokens saved in the configuration, then the gateway API key
// made sure of.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "signin/email_client.h"

namespace velmdoc::signin {

inline constexpr core::ErrorKind kErrNoRefreshToken{"无刷新令牌，请重新登录"};
inline constexpr core::ErrorKind kErrEmptyRefreshedToken{"刷新令牌失败：服务器返回空令牌"};
inline constexpr core::ErrorKind kErrNoCredentialsInCallback{"登录回调无有效凭证"};
inline constexpr core::ErrorKind kErrLoginNoToken{"登录失败：服务器未返回令牌"};
inline constexpr core::ErrorKind kErrRegisterNoToken{"注册失败：服务器未返回令牌"};

// The two browser sign-in pages; %s are the gateway base URL, the redirect and the state.
inline constexpr const char* kGatewayPagePattern =
    "%s/static/desktop_oauth.html?redirect=%s&state=%s";
inline constexpr const char* kGooglePagePattern =
    "%s/api/iam/desktop/oauth/google?redirect=%s&state=%s";

using EventSink = std::function<void(const std::string& name, const nlohmann::json& data)>;

struct ServiceOptions {
  // Opens an address in the user's browser.
  std::function<core::Status(const std::string& url)> open_browser;
  // Delivers "velmdoc:auth-changed" and "velmdoc:config-updated".
  EventSink emit;
  // A browser flow's whole lifetime, and how long its callback is waited for.
  std::chrono::milliseconds flow_deadline = std::chrono::seconds(360);
  std::chrono::milliseconds callback_timeout = std::chrono::seconds(300);
};

class Service {
 public:
  explicit Service(ServiceOptions options);

  // `ctx` is the application's: the flows end with it, and the credentials step runs under it.
  core::Status StartKESTOLogin(const core::Context& ctx);
  core::Status StartGoogleLogin(const core::Context& ctx);
  core::Status EmailLogin(const core::Context& ctx, std::string_view email,
                          std::string_view password);
  core::Status SendEmailCode(const core::Context& ctx, std::string_view email);
  core::Status RegisterEmail(const core::Context& ctx, std::string_view email,
                             std::string_view password, std::string_view code);
  core::Status RefreshKESTOToken(const core::Context& ctx);
  core::Status LogoutKESTO();
  // loggedIn, hasApiKey, userId, expiresAt; only loggedIn=false when nothing can be read.
  nlohmann::json GetKESTOSessionState();

 private:
  core::Status RunBrowserFlow(const core::Context& ctx, const char* page_pattern);
  core::Status SaveTokens(const core::Context& ctx, const TokenResponse& tokens);
  void Emit(const std::string& name, const nlohmann::json& data) const;

  ServiceOptions options_;
};

// POST "/api/iam/oauth/google/callback": exchanges the code the callback received.
core::Result<TokenResponse> GoogleCallback(const core::Context& ctx, std::string_view base_url,
                                           std::string_view code, std::string_view state,
                                           std::string_view redirect);

}  // namespace velmdoc::signin
