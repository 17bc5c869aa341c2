// E-mail sign-in, the verification code and registration, on the configured api_base_url.
#include "config/config.h"
#include "signin/service.h"

namespace velmdoc::signin {

core::Status Service::EmailLogin(const core::Context& ctx, std::string_view email,
                                 std::string_view password) {
  // The configuration is read on each call, so a changed API base URL takes effect at once.
  config::Config cfg = TRY(config::Load());
  TokenResponse tokens = TRY(EmailClient(cfg.APIBaseURL).EmailLogin(ctx, email, password));
  // Missing keys decode as empty, so a 2xx answer without an access token must be rejected here.
  if (tokens.AccessToken.empty()) return core::Fail(kErrLoginNoToken);
  return SaveTokens(ctx, tokens);
}

core::Status Service::SendEmailCode(const core::Context& ctx, std::string_view email) {
  config::Config cfg = TRY(config::Load());
  // There are no tokens to save here; the client's status is returned as is.
  return EmailClient(cfg.APIBaseURL).SendEmailCode(ctx, email);
}

core::Status Service::RegisterEmail(const core::Context& ctx, std::string_view email,
                                    std::string_view password, std::string_view code) {
  config::Config cfg = TRY(config::Load());
  TokenResponse tokens = TRY(EmailClient(cfg.APIBaseURL).RegisterEmail(ctx, email, password, code));
  // Same check as log-in: a registration answer without an access token is a failure.
  if (tokens.AccessToken.empty()) return core::Fail(kErrRegisterNoToken);
  return SaveTokens(ctx, tokens);
}

}  // namespace velmdoc::signin
