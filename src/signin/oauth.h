// The browser half of sign-in: the one-time state, the loopback callback server the gateway's
// page returns to, and the small result page the browser shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"

namespace velmdoc::signin {

inline constexpr core::ErrorKind kErrStateMismatch{"oauth: state mismatch"};
inline constexpr core::ErrorKind kErrNoTokenOrCode{"oauth: no token or code in callback"};
inline constexpr core::ErrorKind kErrCallbackDenied{"oauth: callback error"};
inline constexpr core::ErrorKind kErrLoginTimeout{"登录超时，请重试"};

// What the callback delivered: either the code pair or the token set.
struct CallbackResult {
  std::string Code;
  std::string State;
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;
  std::int64_t UserID = 0;
  bool IsAdmin = false;
};

// 32 random bytes as unpadded URL-safe Base64 (43 characters).
core::Result<std::string> GenerateVerifier();

// The result page: heading, message and a ✅ or ❌.
std::string CallbackPage(std::string_view heading, std::string_view message, bool success);

// The callback server on 127.0.0.1 for one flow. It answers "/oauth/callback" (any method)
// and 404 elsewhere; the first outcome is kept, `expected_state` matches once only, and later
// callbacks get their page but change nothing.
class Loopback {
 public:
  // Listens on a free port. The server stops when `ctx` ends or `timeout` passes (then the
  // outcome is kErrLoginTimeout), and at the latest when the Loopback is destroyed.
  static core::Result<std::unique_ptr<Loopback>> Start(const core::Context& ctx,
                                                       std::string expected_state,
                                                       std::chrono::milliseconds timeout);
  ~Loopback();  // Stop()
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  int port() const;
  // The first outcome; an error when `ctx` (or the time-out) ends first.
  core::Result<CallbackResult> Wait(const core::Context& ctx);
  // Ends the time-out and closes the server. Idempotent.
  void Stop();

  struct Shared;

 private:
  Loopback() = default;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmdoc::signin
