/*
 * Runs the browser end of one sign-in: a random verifier, a local HTTP server that answers the
 * gateway's redirect to /oauth/callback, and the small HTML page the browser shows afterwards.
 * Loopback::Start builds a Shared block that holds a time-out context, the server and the expected
 * state. It installs one middleware that hands callback requests to Shared::Answer. Answer checks
 * the query for an error, then for a token or code, then for the state, and passes one outcome to
 * Deliver, which stores only the first and sets the delivered flag. Wait sleeps until that flag,
 * the time-out or the caller's context fires, then reads the stored outcome under the mutex.
 */
#include "signin/oauth.h"

#include <charconv>
#include <mutex>
#include <optional>

#include "core/crypto.h"
#include "core/gofmt.h"
#include "net/http_server.h"

namespace velmdoc::signin {
namespace {

constexpr const char* kCallbackPath = "/oauth/callback";
constexpr const char* kHTMLType = "text/html; charset=utf-8";

// Gives 0 for any text that is not wholly a base-10 number, including empty text, trailing
// characters or a value outside int64, because from_chars leaves n untouched on failure; "3600"
// becomes 3600 but "3600s" becomes 0.
std::int64_t ParseInt64(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

// Replaces only &, <, > and the double quote with entities and copies every other byte as it is,
// so multibyte UTF-8 such as the Chinese page strings passes through intact; a<b becomes a&lt;b.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Fixed text for one result page; success chooses the ✅ or ❌ icon that CallbackPage shows.
struct Page {
  const char* heading;
  const char* message;
  bool success;
};

constexpr Page kDeniedPage{"登录失败", "您已取消登录，请返回 Velmdoc 重试。", false};
constexpr Page kTokenPage{"登录成功", "请返回 Velmdoc 继续使用。", true};
constexpr Page kCodePage{"登录成功", "正在验证身份...", true};
constexpr Page kMismatchPage{"安全验证失败", "请返回 Velmdoc 重试。", false};

}  // namespace

// 32 bytes are 256 bits, which unpadded Base64 writes in ceil(256/6) = 43 characters. A failing
// random source is passed up by TRY, so no verifier is made from it.
core::Result<std::string> GenerateVerifier() {
  std::string bytes = TRY(core::RandomBytes(32));
  return core::Base64URLEncode(bytes, /*pad=*/false);
}

std::string CallbackPage(std::string_view heading, std::string_view message, bool success) {
  // The heading is escaped once and used twice, as the title and as the h1. The message is escaped
  // where it is passed in as the last argument.
  const std::string h = EscapeHTML(heading);
  return core::Sprintf(
      "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>%s</title>\n<style>\n"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#f3f4f6;font-family:system-ui,-apple-system,\"Noto Sans CJK SC\",sans-serif}\n"
      ".card{width:360px;padding:40px 32px;background:#fff;border-radius:16px;"
      "box-shadow:0 8px 30px rgba(0,0,0,.08);text-align:center}\n"
      ".icon{font-size:56px;line-height:1}\nh1{margin:20px 0 8px;font-size:22px;color:#111827}\n"
      "p{margin:0;font-size:14px;color:#6b7280}\n</style>\n</head>\n<body>\n"
      "<div class=\"card\">\n<div class=\"icon\">%s</div>\n<h1>%s</h1>\n<p>%s</p>\n</div>\n"
      "</body>\n</html>\n",
      h, success ? "✅" : "❌", h, EscapeHTML(message));
}

// The middleware, Wait and Stop all reach this one block. The delivered flag is set once the first
// outcome has been stored.
struct Loopback::Shared {
  core::Context timeout_ctx;  // the flow's time-out; ends on Stop too
  core::OneShot delivered;
  net::HttpServer server;

  std::mutex mu;
  std::string expected_state;                           // guarded by mu; cleared once matched
  std::optional<core::Result<CallbackResult>> outcome;  // guarded by mu; the first one only

  explicit Shared(core::Context ctx) : timeout_ctx(std::move(ctx)) {}

  // Keeps the first outcome; later ones are dropped.
  void Deliver(core::Result<CallbackResult> result) {
    {
      std::lock_guard lock(mu);
      // A second callback, such as a page reload, returns here: it neither overwrites the first
      // outcome nor sets delivered again.
      if (outcome) return;
      outcome = std::move(result);
    }
    // Set after the lock is released, so a callback that runs when the flag is set does not run
    // while mu is held; Wait takes mu itself once it wakes.
    delivered.Set();
  }

  // Compares in constant time and consumes the state, so it matches once only.
  bool TakeState(std::string_view state) {
    std::lock_guard lock(mu);
    // An empty expected state never matches. After the first match, or when Start was given an
    // empty state, every later callback is treated as a mismatch.
    if (expected_state.empty() || !core::ConstantTimeEquals(state, expected_state)) return false;
    expected_state.clear();
    return true;
  }

  void Answer(const net::ServerRequest& req, net::ServerResponse& res) {
    auto page = [&res](const Page& p) {
      res.SetBody(CallbackPage(p.heading, p.message, p.success), kHTMLType);
    };
    // The provider's error is checked first and wins even when a token or a state is also present.
    // Its text goes into the error only, not into the page.
    if (std::string error = req.Query("error"); !error.empty()) {
      Deliver(core::Fail(core::KindErrorf(kErrCallbackDenied, "oauth: %s", error)));
      return page(kDeniedPage);
    }
    const std::string access = req.Query("accessToken");
    const std::string code = req.Query("code");
    // Neither credential is present: the browser gets an empty page and the flow fails. The state
    // is not consumed in this case.
    if (access.empty() && code.empty()) {
      Deliver(core::Fail(kErrNoTokenOrCode));
      res.SetBody("", kHTMLType);
      return;
    }
    const std::string state = req.Query("state");
    // The state is checked only once a credential is present. A wrong state consumes nothing, but
    // the mismatch is already the kept outcome, so a later correct callback changes nothing.
    if (!TakeState(state)) {
      Deliver(core::Fail(kErrStateMismatch));
      return page(kMismatchPage);
    }
    CallbackResult r;
    // A token in the query wins over a code. Missing numeric fields parse to 0, and isAdmin is
    // true only for the exact text "true".
    if (!access.empty()) {
      r.AccessToken = access;
      r.RefreshToken = req.Query("refreshToken");
      r.ExpiresIn = ParseInt64(req.Query("expiresIn"));
      r.UserID = ParseInt64(req.Query("userId"));
      r.IsAdmin = req.Query("isAdmin") == "true";
      Deliver(std::move(r));
      return page(kTokenPage);
    }
    // Code flow: the state is returned together with the code for the exchange step.
    r.Code = code;
    r.State = state;
    Deliver(std::move(r));
    page(kCodePage);
  }
};

core::Result<std::unique_ptr<Loopback>> Loopback::Start(const core::Context& ctx,
                                                        std::string expected_state,
                                                        std::chrono::milliseconds timeout) {
  // Derived from ctx, so the time-out context ends when ctx ends or after timeout, whichever comes
  // first.
  auto shared = std::make_shared<Shared>(core::Context::WithTimeout(ctx, timeout));
  shared->expected_state = std::move(expected_state);
  // One middleware answers everything: the callback whatever its method, 404 elsewhere.
  Shared* s = shared.get();
  shared->server.Use([s](const net::ServerRequest& req, net::ServerResponse& res) {
    if (req.path() != kCallbackPath) {
      res.SetStatus(404);
      res.SetBody("404 page not found\n", "text/plain; charset=utf-8");
      return net::Verdict::kAnswered;
    }
    s->Answer(req, res);
    return net::Verdict::kAnswered;
  });
  // When listening fails, the Shared block is released here and no Loopback is returned.
  if (auto st = shared->server.Start(); !st) {
    return core::Fail(core::Errorf("loopback: cannot listen: %v", st.error()));
  }
  // Built with new because the constructor is private; std::make_unique could not call it.
  std::unique_ptr<Loopback> loop(new Loopback());
  loop->shared_ = std::move(shared);
  return loop;
}

Loopback::~Loopback() { Stop(); }

int Loopback::port() const { return shared_->server.port(); }

core::Result<CallbackResult> Loopback::Wait(const core::Context& ctx) {
  // Held by shared_ptr so that a callback firing after this call has returned still sets a live
  // object.
  auto wake = std::make_shared<core::OneShot>();
  auto shared = shared_;
  auto on_delivered = shared->delivered.OnSet([wake] { wake->Set(); });
  auto on_timeout = shared->timeout_ctx.Done().OnSet([wake] { wake->Set(); });
  auto on_cancel = ctx.Done().OnSet([wake] { wake->Set(); });
  // The time-out context always has a deadline, so this wait is bounded by it.
  const auto deadline = shared->timeout_ctx.Deadline().value_or(core::Context::Clock::now());
  // The wait ends at the deadline plus one second even when no callback fires; for a 300 s
  // time-out started at t, that is t+301 s.
  wake->WaitUntil(deadline + std::chrono::seconds(1));
  // All three registrations are removed before the outcome is read, whichever source woke the
  // wait.
  shared->delivered.RemoveCallback(on_delivered);
  shared->timeout_ctx.Done().RemoveCallback(on_timeout);
  ctx.Done().RemoveCallback(on_cancel);

  {
    std::lock_guard lock(shared->mu);
    // A stored outcome beats a time-out or a cancel that happened meanwhile, so a callback that
    // arrived just before the deadline is still returned.
    if (shared->outcome) return *shared->outcome;
  }
  // Only a deadline that was reached stops the server here. A cancel of ctx returns its cause and
  // leaves the server to Stop or the destructor.
  if (auto err = shared->timeout_ctx.Err(); err && err->Is(core::kErrDeadlineExceeded)) {
    Stop();
    return core::Fail(kErrLoginTimeout);
  }
  if (auto cause = ctx.Cause()) return core::Fail(*cause);
  // This cause covers the Start context ending or Stop having cancelled the time-out context.
  if (auto cause = shared->timeout_ctx.Cause()) return core::Fail(*cause);
  return core::Fail(kErrLoginTimeout);
}

void Loopback::Stop() {
  if (!shared_) return;
  // Cancelling first ends the time-out context, which wakes a pending Wait through its Done
  // callback; then the server stops listening.
  shared_->timeout_ctx.Cancel();
  shared_->server.Stop();
}

}  // namespace velmdoc::signin
