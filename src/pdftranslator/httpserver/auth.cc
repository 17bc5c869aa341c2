/*
 * Decides whether a loopback API request may go on. The peer must have a loopback address. Then
 * either the Authorization header or a query parameter must carry the server's token, compared
 * with core::ConstantTimeEquals.
 */
#include "pdftranslator/httpserver/auth.h"

#include "core/crypto.h"
#include "core/strings.h"
#include "net/loopback.h"

namespace velmdoc::pdftranslator::httpserver {
AuthVerdict Authorize(const AuthRequest& request, std::string_view token) {
  if (!net::IsLoopbackIP(request.remote_addr)) return AuthVerdict::kNotLoopback;
  // An empty server token refuses every request rather than matching empty credentials.
  if (token.empty()) return AuthVerdict::kUnauthorized;
  constexpr std::string_view kScheme = "Bearer ";
  if (request.authorization.starts_with(kScheme) &&
      core::ConstantTimeEquals(request.authorization.substr(kScheme.size()), token)) {
    return AuthVerdict::kAllowed;
  }
  // The header value is used untrimmed while query values are trimmed. "token" is consulted only
  // when "access_token" is blank, so a wrong non-blank access_token is refused even when token is
  // right.
  std::string_view candidate = core::TrimASCIISpace(request.access_token);
  if (candidate.empty()) candidate = core::TrimASCIISpace(request.token);
  if (!candidate.empty() && core::ConstantTimeEquals(candidate, token)) return AuthVerdict::kAllowed;
  return AuthVerdict::kUnauthorized;
}

}  // namespace velmdoc::pdftranslator::httpserver
