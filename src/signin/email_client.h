// The e-mail sign-in client: log-in, verification code and registration against the gateway,
// over the shared smart transport. It shares the envelope decoder and error values of kestoapi
// but maps transport failures and non-envelope answers in its own way.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "net/http.h"

namespace velmdoc::signin {

// A non-2xx answer that is not a gateway envelope: "HTTP %d: %s".
inline constexpr core::ErrorKind kErrStatus{"authclient: status error"};

inline constexpr core::ErrorKind kErrAuthNameNotResolved{"无法解析服务器地址，请检查网络连接"};
inline constexpr core::ErrorKind kErrAuthConnectTimeout{"服务器连接超时，请稍后重试"};
inline constexpr core::ErrorKind kErrAuthUnreachable{"服务器不可达，请检查网络连接"};

// The token set of the gateway's sign-in endpoints.
struct TokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;
  std::int64_t UserID = 0;
  bool IsAdmin = false;
};

class EmailClient {
 public:
  // Trailing "/" removed; requests go through `transport` (the shared smart transport when
  // null) with an overall time-out of 15 seconds.
  explicit EmailClient(std::string_view base_url,
                       std::shared_ptr<net::Transport> transport = nullptr);

  core::Result<TokenResponse> EmailLogin(const core::Context& ctx, std::string_view email,
                                         std::string_view password) const;
  core::Status SendEmailCode(const core::Context& ctx, std::string_view email) const;
  core::Result<TokenResponse> RegisterEmail(const core::Context& ctx, std::string_view email,
                                            std::string_view password, std::string_view code) const;

 private:
  core::Result<TokenResponse> PostForTokens(const core::Context& ctx, std::string_view path,
                                            const std::string& body) const;
  // One call; `tokens` (when set) receives the envelope's data.
  core::Status DoJSON(const core::Context& ctx, std::string_view path, const std::string& body,
                      TokenResponse* tokens) const;

  std::string base_url_;
  net::Client http_;
};

// Reads a token set from the gateway's JSON (missing keys stay empty or zero).
core::Status DecodeTokenResponse(const nlohmann::json& data, TokenResponse* out);

}  // namespace velmdoc::signin
