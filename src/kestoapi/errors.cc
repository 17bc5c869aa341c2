/*
 * Builds gateway error values and reads them back out of an error chain. APIError and HTTPError
 * attach their code or status as a kNumber cause. AsAPIError and HTTPStatus find the first error
 * of their kind and parse that cause back, and IsSessionExpired builds on AsAPIError.
 */
#include "kestoapi/errors.h"

#include <charconv>
#include <functional>

#include "core/gofmt.h"
#include "core/strings.h"

namespace velmdoc::kestoapi {
namespace {

// The numbers ride along as a cause whose text is the decimal value.
inline constexpr core::ErrorKind kNumber{"kestoapi: number"};

core::Error Number(int n) { return core::Error(kNumber, std::to_string(n)); }

const core::Error* FindKind(const core::Error& err, const core::ErrorKind& kind) {
  // Kinds are compared by address, so only the exact kErrAPI or kErrHTTP object matches. The chain
  // is searched depth-first and the first hit wins.
  if (err.kind() == &kind) return &err;
  for (const auto& cause : err.causes()) {
    if (const auto* found = FindKind(cause, kind)) return found;
  }
  return nullptr;
}

std::optional<int> NumberOf(const core::Error& err) {
  for (const auto& cause : err.causes()) {
    if (cause.kind() != &kNumber) continue;
    int n = 0;
    const std::string& t = cause.text();
    // Only direct causes are scanned, and the text must start with an integer. An APIError without
    // one gets code 0 from AsAPIError.
    if (std::from_chars(t.data(), t.data() + t.size(), n).ec == std::errc()) return n;
  }
  return std::nullopt;
}

}  // namespace

core::Error APIError(int code, std::string message) {
  std::string text = message.empty() ? core::Sprintf("API 错误 (code=%d)", code) : message;
  return core::Error::WithCauses(std::move(text), {Number(code)}, &kErrAPI);
}

core::Error HTTPError(int status, std::string_view body) {
  // Keeps at most the first 500 bytes. For example, status 502 with an empty body gives "HTTP
  // 502".
  body = body.substr(0, 500);
  std::string text =
      body.empty() ? core::Sprintf("HTTP %d", status) : core::Sprintf("HTTP %d: %s", status, body);
  return core::Error::WithCauses(std::move(text), {Number(status)}, &kErrHTTP);
}

std::optional<APIErrorInfo> AsAPIError(const core::Error& err) {
  const core::Error* found = FindKind(err, kErrAPI);
  if (found == nullptr) return std::nullopt;
  return APIErrorInfo{NumberOf(*found).value_or(0), found->text()};
}

std::optional<int> HTTPStatus(const core::Error& err) {
  const core::Error* found = FindKind(err, kErrHTTP);
  if (found == nullptr) return std::nullopt;
  return NumberOf(*found);
}

bool IsSessionExpired(const core::Error& err) {
  if (err.Is(kErrSessionExpired)) return true;
  auto api = AsAPIError(err);
  if (!api) return false;
  // "invalid token" contains "token": one test covers both.
  return core::AsciiLower(api->Message).find("token") != std::string::npos;
}

}  // namespace velmdoc::kestoapi
