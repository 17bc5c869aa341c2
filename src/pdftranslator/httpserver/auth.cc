#include "pdftranslator/httpserver/auth.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "core/strings.h"

namespace velmdoc::pdftranslator::httpserver {
namespace {

// Compares without an early exit so the time taken does not reveal how much of a guess matched.
bool SecretEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool IsLoopbackIP(std::string_view host) {
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

AuthVerdict Authorize(const AuthRequest& request, std::string_view token) {
  if (!IsLoopbackIP(request.remote_addr)) return AuthVerdict::kNotLoopback;
  if (token.empty()) return AuthVerdict::kUnauthorized;
  constexpr std::string_view kScheme = "Bearer ";
  if (request.authorization.starts_with(kScheme) &&
      SecretEquals(request.authorization.substr(kScheme.size()), token)) {
    return AuthVerdict::kAllowed;
  }
  std::string_view candidate = core::TrimASCIISpace(request.access_token);
  if (candidate.empty()) candidate = core::TrimASCIISpace(request.token);
  if (!candidate.empty() && SecretEquals(candidate, token)) return AuthVerdict::kAllowed;
  return AuthVerdict::kUnauthorized;
}

}  // namespace velmdoc::pdftranslator::httpserver
