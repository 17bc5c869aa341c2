// The browser sign-ins: the loopback callback, the sign-in page opened in the browser, and the
// token set (or Google's code) the callback brings back.
#include "config/config.h"
#include "core/gofmt.h"
#include "kestoapi/client.h"
#include "net/url.h"
#include "signin/oauth.h"
#include "signin/service.h"

namespace velmdoc::signin {
namespace {

// Used when the callback carried tokens directly, so no code exchange is needed.
TokenResponse FromCallback(const CallbackResult& r) {
  return {r.AccessToken, r.RefreshToken, r.ExpiresIn, r.UserID, r.IsAdmin};
}

}  // namespace

core::Result<TokenResponse> GoogleCallback(const core::Context& ctx, std::string_view base_url,
                                           std::string_view code, std::string_view state,
                                           std::string_view redirect) {
  // Filled by the decoder callback while Do runs.
  TokenResponse out;
  nlohmann::json body = {{"code", std::string(code)},
                         {"state", std::string(state)},
                         {"redirect", std::string(redirect)}};
  // Sends back the same redirect address that the sign-in page was built with.
  TRY(kestoapi::Client::New(base_url).Do(
      ctx, "POST", "/api/iam/oauth/google/callback", {}, body,
      [&out](const nlohmann::json& data) { return DecodeTokenResponse(data, &out); }));
  return out;
}

core::Status Service::StartKESTOLogin(const core::Context& ctx) {
  return RunBrowserFlow(ctx, kGatewayPagePattern);
}

core::Status Service::StartGoogleLogin(const core::Context& ctx) {
  return RunBrowserFlow(ctx, kGooglePagePattern);
}

core::Status Service::RunBrowserFlow(const core::Context& ctx, const char* page_pattern) {
  // The random state is passed to the loopback server and placed in the page.
  auto state = GenerateVerifier();
  if (!state) return core::Fail(core::Errorf("生成安全凭证失败: %w", state.error()));
  // The flow is bounded by flow_deadline and still ends when the caller's context ends.
  core::Context flow = core::Context::WithTimeout(ctx, options_.flow_deadline);
  auto loopback = Loopback::Start(flow, *state, options_.callback_timeout);
  if (!loopback) {
    // Cancelled by hand here, because EndFlow is not set up yet.
    flow.Cancel();
    return core::Fail(loopback.error());
  }
  // Every way out stops the server and ends the flow's context.
  struct EndFlow {
    Loopback& loop;
    core::Context& flow;
    // Runs on every return, including the TRY exits below.
    ~EndFlow() {
      loop.Stop();
      flow.Cancel();
    }
  } end_flow{**loopback, flow};

  auto cfg = config::Load();
  // If the configuration fails to load, the default gateway is used.
  const std::string base_url = config::GatewayBaseURL(cfg ? *cfg : config::DefaultConfig());
  // The port is known only after the loopback server has started.
  const std::string redirect =
      core::Sprintf("http://127.0.0.1:%d/oauth/callback", (*loopback)->port());
  // The pattern takes three values in order: the base URL, the escaped redirect and the escaped
  // state.
  const std::string page =
      core::Sprintf(page_pattern, base_url, net::QueryEscape(redirect), net::QueryEscape(*state));
  if (options_.open_browser) {
    core::IgnoreError(options_.open_browser(page),
                      "the address can still be opened by hand; the flow waits either way");
  }

  // Waits on the flow context, so the deadline ends the wait.
  CallbackResult result = TRY((*loopback)->Wait(flow));
  // Tokens are saved under ctx rather than flow, so saving is not bound by the flow deadline.
  if (!result.AccessToken.empty()) return SaveTokens(ctx, FromCallback(result));
  if (result.Code.empty()) return core::Fail(kErrNoCredentialsInCallback);
  // The code exchange runs under flow, so it shares the flow deadline.
  auto tokens = GoogleCallback(flow, base_url, result.Code, result.State, redirect);
  if (!tokens) return core::Fail(core::Errorf("登录验证失败: %w", tokens.error()));
  return SaveTokens(ctx, *tokens);
}

}  // namespace velmdoc::signin
