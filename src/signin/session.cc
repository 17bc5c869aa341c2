// Saving a token set, the explicit refresh, the session state and sign-out.
#include <ctime>

#include "config/config.h"
#include "config/config_json.h"
#include "core/gofmt.h"
#include "kestoapi/client.h"
#include "kestoapi/credentials.h"
#include "kestoapi/errors.h"
#include "logging/logging.h"
#include "signin/service.h"

namespace velmdoc::signin {
namespace {

using nlohmann::json;

// Clears the token set and the user id but keeps IsAdmin and the gateway key. LogoutKESTO clears
// those two itself; a failed refresh keeps them.
void ClearSession(config::Config& cfg) {
  cfg.AccessToken.clear();
  cfg.RefreshToken.clear();
  cfg.TokenExpires = 0;
  cfg.UserID = 0;
}

}  // namespace

Service::Service(ServiceOptions options) : options_(std::move(options)) {}

void Service::Emit(const std::string& name, const json& data) const {
  if (options_.emit) options_.emit(name, data);
}

core::Status Service::SaveTokens(const core::Context& ctx, const TokenResponse& tokens) {
  auto loaded = config::Load();
  // A configuration that is missing or unreadable is replaced by defaults, so loading never stops
  // a save. The defaults are then written back together with the tokens.
  config::Config cfg = loaded ? *std::move(loaded) : config::DefaultConfig();
  // A key belongs to one account.
  if (tokens.UserID != cfg.UserID) cfg.KestoAPIKey.clear();
  cfg.AccessToken = tokens.AccessToken;
  cfg.RefreshToken = tokens.RefreshToken;
  // Expiry is stored as absolute seconds: ExpiresIn 3600 at time 1000 gives TokenExpires 4600,
  // which GetKESTOSessionState compares with the clock.
  cfg.TokenExpires = static_cast<std::int64_t>(std::time(nullptr)) + tokens.ExpiresIn;
  cfg.UserID = tokens.UserID;
  cfg.IsAdmin = tokens.IsAdmin;
  // Tokens are saved before the credentials step. If that step fails, the user stays signed in
  // without a key.
  if (auto st = config::Save(cfg); !st) {
    return core::Fail(core::Errorf("保存登录信息失败: %w", st.error()));
  }
  if (auto ensured = kestoapi::EnsureGatewayCredentials(ctx); !ensured) {
    return core::Fail(core::Errorf("账号已登录，但模型连接尚未准备好: %w", ensured.error()));
  }
  logging::Info("OAuth 登录成功", {"userId", std::to_string(tokens.UserID)});
  return core::Ok();
}

core::Status Service::RefreshKESTOToken(const core::Context& ctx) {
  config::Config cfg = TRY(config::Load());
  if (cfg.RefreshToken.empty()) return core::Fail(kErrNoRefreshToken);

  TokenResponse fresh;
  auto st =
      kestoapi::Client::New(config::GatewayBaseURL(cfg))
          .Do(ctx, "POST", "/api/iam/oauth/refresh", {}, json{{"refreshToken", cfg.RefreshToken}},
              [&fresh](const json& data) { return DecodeTokenResponse(data, &fresh); });
  // Any failure of the refresh call, whether transport or rejection, signs the user out locally.
  if (!st) {
    logging::Warn("刷新令牌失败", {"error", st.error()});
    ClearSession(cfg);
    core::IgnoreError(config::Save(cfg), "the user is signed out in this run either way");
    // The page learns that it is signed out, as after a sign-out.
    Emit("velmdoc:auth-changed", {{"loggedIn", false}});
    return core::Fail(kestoapi::kErrSessionExpired);
  }
  // An empty token fails without clearing the session, unlike a failed call.
  if (fresh.AccessToken.empty()) return core::Fail(kErrEmptyRefreshedToken);
  // The saved user fields replace the response's. With the same UserID, SaveTokens keeps the
  // existing key.
  fresh.UserID = cfg.UserID;
  fresh.IsAdmin = cfg.IsAdmin;
  return SaveTokens(ctx, fresh);
}

core::Status Service::LogoutKESTO() {
  logging::Info("全局退出登录");
  config::Config cfg = TRY(config::Load());
  ClearSession(cfg);
  // Sign-out also drops the admin flag and the key, both of which a failed refresh keeps.
  cfg.IsAdmin = false;
  cfg.KestoAPIKey.clear();
  TRY(config::Save(cfg));
  Emit("velmdoc:auth-changed", {{"loggedIn", false}});
  Emit("velmdoc:config-updated", json(config::ToJSON(cfg)));
  return core::Ok();
}

json Service::GetKESTOSessionState() {
  auto cfg = config::Load();
  if (!cfg) return {{"loggedIn", false}};
  const std::int64_t now = std::time(nullptr);
  // Signed in needs a token and an expiry still ahead; after sign-out TokenExpires is 0, so
  // loggedIn is false and userId reads 0.
  return {{"loggedIn", !cfg->AccessToken.empty() && now < cfg->TokenExpires},
          {"hasApiKey", !cfg->KestoAPIKey.empty()},
          {"userId", cfg->UserID},
          {"expiresAt", cfg->TokenExpires}};
}

}  // namespace velmdoc::signin
