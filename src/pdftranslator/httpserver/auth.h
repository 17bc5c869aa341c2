// The authorization rules of the loopback API.
#pragma once

#include <string_view>

namespace velmdoc::pdftranslator::httpserver {

enum class AuthVerdict { kAllowed, kNotLoopback, kUnauthorized };

struct AuthRequest {
  std::string_view remote_addr;    // the peer's host, without a port
  std::string_view authorization;  // the "Authorization" header
  std::string_view access_token;   // query parameter "access_token"
  std::string_view token;          // query parameter "token"
};

// Loopback peers only; then "Bearer <token>" exactly, else the trimmed "access_token" query value
// (or "token" when that is empty) equal to the token.
AuthVerdict Authorize(const AuthRequest& request, std::string_view token);

}  // namespace velmdoc::pdftranslator::httpserver
