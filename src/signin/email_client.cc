/*
 * Posts JSON to the gateway's e-mail sign-in endpoints and reads back token sets. Each public call
 * builds a JSON body, serializes it with Dump, and sends it through DoJSON. DoJSON sends a
 * size-capped POST, maps transport failures to user-facing error kinds, and decodes the gateway
 * envelope into a TokenResponse when one is wanted. A non-2xx answer keeps the gateway's own API
 * error when the body is such an envelope; otherwise it becomes kErrStatus with the status and the
 * body text.
 */
#include "signin/email_client.h"

#include <chrono>

#include "core/gofmt.h"
#include "core/strings.h"
#include "kestoapi/client.h"
#include "kestoapi/errors.h"
#include "net/smart_transport.h"

namespace velmdoc::signin {
namespace {

using nlohmann::json;

constexpr auto kTimeout = std::chrono::seconds(15);
constexpr std::int64_t kMaxBody = 4096;

// Invalid UTF-8 from the page is replaced rather than failing the whole call.
std::string Dump(const json& body) {
  // Compact output with no indentation; with ensure_ascii false, non-ASCII text stays UTF-8
  // instead of being escaped.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

core::Error WrapTransportError(const core::Error& err) {
  // Checked in order; anything not listed becomes kErrAuthUnreachable and loses the original
  // error.
  if (err.Is(net::kErrNameResolution)) return core::Error(kErrAuthNameNotResolved);
  if (err.Is(net::kErrTimeout)) return core::Error(kErrAuthConnectTimeout);
  if (err.Is(net::kErrBadRequest) || err.Is(net::kErrTooManyRedirects) ||
      err.Is(core::kErrCanceled) || err.Is(core::kErrDeadlineExceeded)) {
    // Only this branch keeps the original error reachable through %w.
    return core::Errorf("网络请求失败：%w", err);
  }
  return core::Error(kErrAuthUnreachable);
}

}  // namespace

core::Status DecodeTokenResponse(const json& data, TokenResponse* out) {
  // Checked first because value() throws when called on a value that is not an object.
  if (!data.is_object()) return core::Fail(core::Error("json: token answer is not an object"));
  // value() throws when a key is present with the wrong type, such as "expiresIn":"3600"; that is
  // returned as an error.
  try {
    out->AccessToken = data.value("accessToken", "");
    out->RefreshToken = data.value("refreshToken", "");
    out->ExpiresIn = data.value("expiresIn", std::int64_t{0});
    out->UserID = data.value("userId", std::int64_t{0});
    out->IsAdmin = data.value("isAdmin", false);
  } catch (const json::exception& e) {
    return core::Fail(core::Error(e.what()));
  }
  return core::Ok();
}

EmailClient::EmailClient(std::string_view base_url, std::shared_ptr<net::Transport> transport)
    : base_url_(core::TrimRightChar(base_url, '/')),
      http_(transport ? std::move(transport) : net::DefaultSmartTransport()) {
  http_.set_timeout(kTimeout);
}

core::Status EmailClient::DoJSON(const core::Context& ctx, std::string_view path,
                                 const std::string& body, TokenResponse* tokens) const {
  net::Request req;
  req.method = "POST";
  req.url = base_url_ + std::string(path);
  req.body = body;
  req.headers.Set("Content-Type", "application/json");
  // Answers are read up to 4096 bytes.
  req.max_response_bytes = kMaxBody;
  req.cut_at_max = true;
  auto resp = http_.Do(ctx, std::move(req));
  if (!resp) return core::Fail(WrapTransportError(resp.error()));

  kestoapi::Decoder into;
  // Left empty when the caller wants no tokens back.
  if (tokens != nullptr) {
    into = [tokens](const json& data) { return DecodeTokenResponse(data, tokens); };
  }
  if (resp->status >= 200 && resp->status <= 299) {
    // A 2xx answer with no decoder or an empty body succeeds without parsing, so SendEmailCode
    // accepts an empty answer.
    if (!into || resp->body.empty()) return core::Ok();
    return kestoapi::DecodeEnvelope(resp->body, into);
  }
  // On a non-2xx status the body is still parsed as an envelope; if it carries an API error, that
  // error is returned unchanged.
  auto st = kestoapi::DecodeEnvelope(resp->body, into);
  if (!st && kestoapi::AsAPIError(st.error())) return st;
  // Every other case, including an envelope that decodes cleanly, becomes kErrStatus; a 502 with
  // "Bad Gateway\n" gives "HTTP 502: Bad Gateway".
  return core::Fail(core::KindErrorf(kErrStatus, "HTTP %d: %s", resp->status,
                                     std::string(core::TrimSpace(resp->body))));
}

core::Result<TokenResponse> EmailClient::PostForTokens(const core::Context& ctx,
                                                       std::string_view path,
                                                       const std::string& body) const {
  // Filled by the decoder that DoJSON builds from this pointer.
  TokenResponse out;
  TRY(DoJSON(ctx, path, body, &out));
  return out;
}

core::Result<TokenResponse> EmailClient::EmailLogin(const core::Context& ctx,
                                                    std::string_view email,
                                                    std::string_view password) const {
  json body = {{"email", std::string(email)}, {"password", std::string(password)}};
  auto tokens = PostForTokens(ctx, "/api/iam/login-email", Dump(body));
  // The prefix shows which call failed while the cause stays matchable through %w.
  if (!tokens) return core::Fail(core::Errorf("email login: %w", tokens.error()));
  return tokens;
}

core::Status EmailClient::SendEmailCode(const core::Context& ctx, std::string_view email) const {
  json body = {{"email", std::string(email)}};
  auto st = DoJSON(ctx, "/api/iam/send-email-code", Dump(body), nullptr);
  if (!st) return core::Fail(core::Errorf("send email code: %w", st.error()));
  return st;
}

core::Result<TokenResponse> EmailClient::RegisterEmail(const core::Context& ctx,
                                                       std::string_view email,
                                                       std::string_view password,
                                                       std::string_view code) const {
  json body = {{"email", std::string(email)},
               {"password", std::string(password)},
               {"code", std::string(code)}};
  auto tokens = PostForTokens(ctx, "/api/iam/register-email", Dump(body));
  if (!tokens) return core::Fail(core::Errorf("email register: %w", tokens.error()));
  return tokens;
}

}  // namespace velmdoc::signin
