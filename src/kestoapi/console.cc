/*
 * Builds console clients from the stored configuration and performs token refreshes against the
 * gateway. NewConsoleFromConfig loads the configuration and refreshes an access token that has
 * already expired. It then attaches a refresher that reloads the configuration and refreshes again
 * when a call reports expiry. RefreshAccessToken is the POST used by both, and its tokens go back
 * to the caller without being stored.
 */
#include "kestoapi/console.h"

#include <ctime>

#include "config/config.h"
#include "core/gofmt.h"
#include "core/strings.h"
#include "logging/logging.h"

namespace velmdoc::kestoapi {

core::Result<TokenRefresh> RefreshAccessToken(std::string_view base_url,
                                              std::string_view refresh_token) {
  TokenRefresh out;
  // Missing keys give empty or zero values. A key that holds the wrong type makes value throw, and
  // the throw becomes a failed status.
  Decoder into = [&out](const nlohmann::json& j) -> core::Status {
    if (!j.is_object()) return core::Fail(core::Error("json: refresh answer is not an object"));
    try {
      out.AccessToken = j.value("accessToken", "");
      out.RefreshToken = j.value("refreshToken", "");
      out.ExpiresIn = j.value("expiresIn", std::int64_t{0});
    } catch (const nlohmann::json::exception& e) {
      return core::Fail(core::Error(e.what()));
    }
    return core::Ok();
  };
  // A plain client with no bearer and no refresher, so a refresh that fails cannot lead to another
  // refresh.
  TRY(Client::New(base_url).Do(core::Context::Background(), "POST", "/api/iam/oauth/refresh", {},
                               nlohmann::json{{"refreshToken", std::string(refresh_token)}}, into));
  if (out.AccessToken.empty()) {
    return core::Fail(core::Error("refresh endpoint returned empty access token"));
  }
  return out;
}

core::Result<Client> NewConsoleFromConfig() {
  config::Config cfg = TRY(config::Load());
  const std::string base_url = config::GatewayBaseURL(cfg);
  std::string token = cfg.AccessToken;
  if (token.empty()) return core::Fail(kErrSessionExpired);

  // TokenExpires is compared with time(nullptr) in seconds, and a value of 0 or less skips this
  // early refresh. If the early refresh fails, the stored token is used and expiry is left to the
  // refresher.
  if (cfg.TokenExpires > 0 && std::time(nullptr) >= cfg.TokenExpires && !cfg.RefreshToken.empty()) {
    if (auto fresh = RefreshAccessToken(base_url, cfg.RefreshToken); fresh) {
      token = fresh->AccessToken;
      logging::Info("kestoapi: token refreshed on expiry (in-memory only)");
    }
  }
  // The refresher reloads the configuration each time it runs, so it uses the refresh token stored
  // at that moment rather than one captured here.
  Refresher refresher = [base_url](const core::Context&) -> core::Result<std::string> {
    auto now = config::Load();
    if (!now || now->RefreshToken.empty()) return core::Fail(kErrSessionExpired);
    auto fresh = RefreshAccessToken(base_url, now->RefreshToken);
    if (!fresh)
      return core::Fail(core::Errorf("%w: 自动刷新失败", core::Error(kErrSessionExpired)));
    logging::Info("kestoapi: token refreshed mid-session");
    return fresh->AccessToken;
  };
  return Client::New(base_url)
      .WithBearer(std::string(core::TrimSpace(token)))
      .WithRefresher(std::move(refresher));
}

core::Result<nlohmann::json> GetKESTOProfile(const core::Context& ctx) {
  Client console = TRY(NewConsoleFromConfig());
  nlohmann::json profile = nlohmann::json::object();
  Decoder into = [&profile](const nlohmann::json& j) -> core::Status {
    if (!j.is_object()) return core::Fail(core::Error("json: profile is not an object"));
    profile = j;
    return core::Ok();
  };
  TRY(console.Do(ctx, "GET", "/api/console/me", {}, std::nullopt, into));
  return profile;
}

}  // namespace velmdoc::kestoapi
