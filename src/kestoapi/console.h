// The console client (bearer = the signed-in access token, refreshed once on expiry) and the
// token refresh call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "kestoapi/client.h"

namespace velmdoc::kestoapi {

struct TokenRefresh {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;
};

// POST "/api/iam/oauth/refresh" on a plain client; nothing is saved.
core::Result<TokenRefresh> RefreshAccessToken(std::string_view base_url,
                                              std::string_view refresh_token);

// A client for the stored session. kErrSessionExpired when nobody is signed in. Tokens it
// refreshes live only as long as the client; the stored configuration is never written.
core::Result<Client> NewConsoleFromConfig();

// GET "/api/console/me" on the console client: the signed-in account's profile record as the
// gateway sends it.
core::Result<nlohmann::json> GetKESTOProfile(const core::Context& ctx);

}  // namespace velmdoc::kestoapi
