// The gateway's failures as error values: envelope failures, HTTP statuses, an expired session
// and the network failures users see.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmdoc::kestoapi {

inline constexpr core::ErrorKind kErrAPI{"kestoapi: api error"};
inline constexpr core::ErrorKind kErrHTTP{"kestoapi: http error"};
inline constexpr core::ErrorKind kErrSessionExpired{"登录已过期，请重新登录"};
inline constexpr core::ErrorKind kErrNoBaseURL{"API 地址未配置"};
inline constexpr core::ErrorKind kErrDecode{"kestoapi: decode error"};

// What wrapNetworkError turns a transport failure into (the cause is not kept).
inline constexpr core::ErrorKind kErrRequestTimeout{"请求超时，请稍后重试"};
inline constexpr core::ErrorKind kErrNameNotResolved{"无法解析服务器地址，请检查网络连接"};
inline constexpr core::ErrorKind kErrNetworkFailed{"网络请求失败，请检查网络连接"};
inline constexpr core::ErrorKind kErrConnectTimeout{"服务器连接超时，请稍后重试"};
inline constexpr core::ErrorKind kErrUnreachable{"服务器不可达，请检查网络连接"};
// A redirect that would carry the credentials to another origin.
inline constexpr core::ErrorKind kErrForeignRedirect{"服务器将请求重定向到其他地址，已拒绝"};

// An envelope whose code is not 200: the message, or "API 错误 (code=%d)" when empty.
core::Error APIError(int code, std::string message);
// "HTTP %d: %s", or "HTTP %d" with an empty body (at most 500 bytes of it are kept).
core::Error HTTPError(int status, std::string_view body);

struct APIErrorInfo {
  int Code = 0;
  std::string Message;
};
// The APIError in `err`'s chain, if any.
std::optional<APIErrorInfo> AsAPIError(const core::Error& err);
// The status of the HTTPError in `err`'s chain, if any.
std::optional<int> HTTPStatus(const core::Error& err);

// True for kErrSessionExpired, or an APIError whose lower-cased message mentions a token.
bool IsSessionExpired(const core::Error& err);

}  // namespace velmdoc::kestoapi
