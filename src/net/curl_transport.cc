/*
 * Implements Transport over libcurl's multi interface so that one transfer can be interrupted.
 * Perform checks the headers and configures an easy handle, then borrows a multi handle from a
 * small pool. It drives the transfer in a loop that checks the request timeout and the context on
 * each turn, and a context callback wakes the poll early. Connections, DNS results and TLS
 * sessions live in one share handle, guarded by a mutex per lock kind, so they persist across
 * pooled multi handles. The curl callbacks fill an Exchange, which CurlError maps to the package's
 * error kinds.
 */
#include "net/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "core/gofmt.h"
#include "net/proxy_env.h"

namespace velmdoc::net {

namespace {

using Clock = std::chrono::steady_clock;

// Idle multi handles kept for reuse; connections themselves live in the share handle.
constexpr std::size_t kMaxIdleMultis = 8;
// Upper bound of one poll, so a missed wake-up can never stall a transfer for long.
constexpr std::chrono::milliseconds kMaxPoll{1000};

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init must run once before any handle exists, and call_once gives that even when
  // transports are built on several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-exchange state seen by the curl callbacks.
struct Exchange {
  const Request* req = nullptr;
  Response* resp = nullptr;
  std::int64_t received = 0;
  bool too_large = false;
  bool cut = false;  // stopped at the limit on purpose (Request::cut_at_max)
  std::optional<core::Error> handler_error;
};

std::size_t OnWrite(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  std::int64_t max = ex->req->max_response_bytes;
  // Without cut_at_max, returning 0 makes curl fail the transfer and too_large selects the error.
  // With it, the part up to the limit is kept and the transfer stops, which Perform treats as
  // success. Example: with max 100 and 90 received, a 30-byte chunk keeps 10.
  if (max > 0 && ex->received + static_cast<std::int64_t>(len) > max) {
    if (!ex->req->cut_at_max) {
      ex->too_large = true;
      return 0;
    }
    auto keep = static_cast<std::size_t>(max - ex->received);
    ex->received = max;
    ex->cut = true;
    if (ex->req->on_body) {
      (void)ex->req->on_body(std::string_view(data, keep));
    } else {
      ex->resp->body.append(data, keep);
    }
    return 0;
  }
  ex->received += static_cast<std::int64_t>(len);
  if (!ex->req->on_body) {
    ex->resp->body.append(data, len);
    return len;
  }
  // A handler failure aborts the transfer, and its error is kept for CurlError to wrap.
  if (auto st = ex->req->on_body(std::string_view(data, len)); !st) {
    ex->handler_error = std::move(st).error();
    return 0;
  }
  return len;
}

// Trims spaces and tabs at the front, and also CR and LF at the back, where curl's header lines
// end.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response (redirect, 100 Continue): only the final one's fields are kept.
    ex->resp->headers = Headers();
    if (ex->req->on_status) {
      auto sp = line.find(' ');
      int status = 0;
      if (sp != std::string_view::npos) {
        // Parses the digits after the first space: "HTTP/1.1 302 Found" gives 302, and a line
        // without a space reports 0.
        for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          status = status * 10 + (line[i] - '0');
        }
      }
      ex->req->on_status(status);
    }
    return len;
  }
  auto colon = line.find(':');
  // Lines without a name, including the blank line that ends the head, are skipped.
  if (colon == std::string_view::npos || colon == 0) return len;
  ex->resp->headers.Add(std::string(line.substr(0, colon)),
                        std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

// Accepts only token characters, so a name can't bring a colon, space or line break into the
// request.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

bool ValidHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set. Rejecting CR, LF and NUL stops a value from
  // adding lines of its own.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

core::Result<Slist> BuildHeaderList(const Request& req) {
  Slist list;
  // curl_slist_append returns the same head once a list exists, so release-then-reset keeps a
  // single owner. On a null return the old list stays owned and is freed.
  auto append = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderName(name)) {
      return core::Fail(
          core::KindErrorf(kErrBadRequest, "net: invalid header field name %q", name));
    }
    if (!ValidHeaderValue(value)) {
      return core::Fail(
          core::KindErrorf(kErrBadRequest, "net: invalid header field value for %q", name));
    }
    // curl sends "Name;" as a field with an empty value; "Name:" would remove it.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return core::Fail(core::Error("net: out of memory"));
    }
  }
  // curl would otherwise label every body as a form.
  bool has_body = req.method == "POST" || !req.body.empty();
  // Example: a POST without Content-Type gets the line "Content-Type:", which removes curl's
  // default, while a caller's own value is left alone.
  if (has_body && !req.headers.Has("Content-Type") && !append("Content-Type:")) {
    return core::Fail(core::Error("net: out of memory"));
  }
  return list;
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Where a request stopped before curl finished it.
core::Error ContextError(const core::Context& ctx, const std::string& op, const std::string& url) {
  std::optional<core::Error> err = ctx.Err();
  if (!err) err = core::Error(core::kErrDeadlineExceeded);  // deadline passed, not yet signalled
  std::optional<core::Error> cause = ctx.Cause();
  std::vector<core::Error> causes{*err};
  // The cause is added only when it differs in kind, and its text, when present, is the one the
  // message shows.
  if (cause && cause->kind() != err->kind()) causes.push_back(*cause);
  const std::string& why = cause ? cause->text() : err->text();
  return core::Error::WithCauses(core::Sprintf("%s %q: %s", op, url, why), std::move(causes));
}

core::Error RequestTimeoutError(const std::string& op, const std::string& url,
                                std::chrono::milliseconds timeout) {
  return core::Error::WithCauses(core::Sprintf("%s %q: request timed out after %dms", op, url,
                                               static_cast<long long>(timeout.count())),
                                 {core::Error(core::kErrDeadlineExceeded)}, &kErrTimeout);
}

core::Error CurlError(CURLcode code, const Exchange& ex, const char* errbuf, const std::string& op,
                      const std::string& url) {
  // Both the write callback's refusal and curl's own size check map to kErrResponseTooLarge.
  if (ex.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return core::KindErrorf(kErrResponseTooLarge, "%s %q: response body exceeds %d bytes", op, url,
                            static_cast<long long>(ex.req->max_response_bytes));
  }
  if (ex.handler_error) return core::Errorf("%s %q: %w", op, url, *ex.handler_error);
  // The error buffer holds the more specific text when it is set. Its first letter is lowered to
  // read well after the URL.
  std::string detail = LowerFirst(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code));
  std::string text = core::Sprintf("%s %q: %s", op, url, detail);
  switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
      return core::KindErrorf(kErrTooManyRedirects, "%s %q: stopped after %d redirects", op, url,
                              ex.req->max_redirects);
    case CURLE_OPERATION_TIMEDOUT:
      return core::Error::WithCauses(text, {core::Error(core::kErrDeadlineExceeded)}, &kErrTimeout);
    case CURLE_COULDNT_RESOLVE_HOST:
      return core::Error::WithCauses(text, {core::Error(kErrConnect)}, &kErrNameResolution);
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return core::Error(kErrConnect, text);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return core::Error(kErrBadRequest, text);
    default:
      return core::Error(text);
  }
}

const core::OneShot& DoneSignal(const core::Context& ctx) { return ctx.Done(); }

// Wakes a polling transfer from another thread; cleared before the multi handle is reused.
struct Waker {
  // The Waker is shared with the context callback, which may run after Perform has returned.
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu
};

}  // namespace

struct CurlTransport::Impl {
  CurlTransportOptions options;
  CURLSH* share = nullptr;
  // One mutex per curl lock kind, indexed by curl_lock_data; read and write access take the same
  // mutex.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex pool_mu;
  std::vector<CURLM*> idle_multis;  // guarded by pool_mu

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[data].unlock();
  }

  // Reuses the most recently released handle, otherwise creates one. The result is null only when
  // curl cannot allocate.
  CURLM* AcquireMulti() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle_multis.empty()) {
        CURLM* m = idle_multis.back();
        idle_multis.pop_back();
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    if (m != nullptr) curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, options.max_idle_connections);
    return m;
  }

  void ReleaseMulti(CURLM* m) {
    {
      std::lock_guard lock(pool_mu);
      if (idle_multis.size() < kMaxIdleMultis) {
        idle_multis.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

  core::Status Configure(CURL* e, const Request& req, Exchange& ex, curl_slist* headers,
                         char* errbuf, const std::string& op);
  core::Result<Response> Perform(const core::Context& ctx, const Request& req);
};

core::Status CurlTransport::Impl::Configure(CURL* e, const Request& req, Exchange& ex,
                                            curl_slist* headers, char* errbuf,
                                            const std::string& op) {
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // NOSIGNAL keeps curl from using signals for timeouts, as transfers run on several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  // Replies from a proxy's CONNECT stay out of OnHeader, so they don't reset the response fields.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, options.max_idle_connections);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(options.idle_connection_timeout.count()));
  if (options.tcp_keepalive.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    // The same value serves as both idle time and probe interval.
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcp_keepalive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.tcp_keepalive.count()));
  }
  auto connect_timeout =
      req.connect_timeout.count() > 0 ? req.connect_timeout : options.connect_timeout;
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  // With cut_at_max, curl must not refuse a large body up front, because OnWrite keeps its first
  // part.
  if (req.max_response_bytes > 0 && !req.cut_at_max) {
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_response_bytes));
  }

  std::string proxy;
  switch (req.proxy.mode) {
    case ProxyMode::kDirect:
      break;
    case ProxyMode::kFromEnvironment: {
      // A failed environment lookup fails the request. When no proxy is found the string stays
      // empty, which means a direct connection.
      auto found = ProxyFromEnvironment(req.url);
      if (!found) return core::Fail(core::Errorf("%s %q: %w", op, req.url, found.error()));
      proxy = found->value_or("");
      break;
    }
    case ProxyMode::kExplicit:
      if (req.proxy.url.empty()) {
        return core::Fail(
            core::KindErrorf(kErrBadRequest, "%s %q: empty proxy address", op, req.url));
      }
      proxy = req.proxy.url;
      break;
  }
  // Set explicitly so curl never consults the environment on its own.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  // An empty CURLOPT_PROXY means no proxy, and an empty NOPROXY list exempts no host from the
  // proxy chosen above.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");

  if (req.method.empty() || req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // Every POST, and any other method with a body, sends req.body. curl reads it in place, so req
    // must stay alive until the transfer ends inside Perform.
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }
  return core::Ok();
}

core::Result<Response> CurlTransport::Impl::Perform(const core::Context& ctx, const Request& req) {
  const std::string op = MethodForText(req.method);
  // A context that is already done fails before any handle is made.
  if (ctx.IsDone()) return core::Fail(ContextError(ctx, op, req.url));

  Response resp;
  Exchange ex;
  ex.req = &req;
  ex.resp = &resp;
  Slist headers = TRY(BuildHeaderList(req));
  Easy easy(curl_easy_init());
  if (!easy) return core::Fail(core::Error("net: cannot create a curl handle"));
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  TRY(Configure(easy.get(), req, ex, headers.get(), errbuf.data(), op));

  CURLM* multi = AcquireMulti();
  if (multi == nullptr) return core::Fail(core::Error("net: cannot create a curl handle"));
  curl_multi_add_handle(multi, easy.get());
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  // The callback holds its own reference to the Waker, so the Waker stays valid if the callback
  // fires late.
  core::OneShot::CallbackId wake_id = DoneSignal(ctx).OnSet([waker] {
    std::lock_guard lock(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });

  const auto start = Clock::now();
  std::optional<Clock::time_point> req_deadline;
  if (req.timeout.count() > 0) req_deadline = start + req.timeout;
  const std::optional<Clock::time_point> ctx_deadline = ctx.Deadline();

  std::optional<core::Error> stopped;
  std::optional<CURLcode> result;
  // Each turn checks both deadlines, advances the transfer and collects its completion code. It
  // then sleeps in curl_multi_poll until there is activity, a wake-up or the nearest deadline.
  while (!result) {
    const auto now = Clock::now();
    // The context deadline is compared directly, as the context may not have signalled it yet.
    if (ctx.IsDone() || (ctx_deadline && now >= *ctx_deadline)) {
      stopped = ContextError(ctx, op, req.url);
      break;
    }
    if (req_deadline && now >= *req_deadline) {
      stopped = RequestTimeoutError(op, req.url, req.timeout);
      break;
    }
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      stopped = core::Errorf("%s %q: %s", op, req.url, std::string(curl_multi_strerror(mc)));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    if (result) break;

    auto wait = kMaxPoll;
    for (const auto& deadline : {req_deadline, ctx_deadline}) {
      if (!deadline) continue;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      // Example: with 250.4 ms of request timeout left and no context deadline, the wait is 251
      // ms. A passed deadline gives 0, and no deadline gives 1000.
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  {
    std::lock_guard lock(waker->mu);
    // Cleared before the handle returns to the pool, so a late callback can't wake a multi handle
    // that is now serving another transfer.
    waker->multi = nullptr;
  }
  if (wake_id != 0) DoneSignal(ctx).RemoveCallback(wake_id);
  // Removing an unfinished transfer aborts it and drops its connection.
  curl_multi_remove_handle(multi, easy.get());
  ReleaseMulti(multi);

  if (stopped) return core::Fail(std::move(*stopped));
  // A transfer stopped on purpose at max_response_bytes ends with a curl error, but it returns the
  // kept body as a normal response.
  if (*result != CURLE_OK && !ex.cut) {
    return core::Fail(CurlError(*result, ex, errbuf.data(), op, req.url));
  }

  long status = 0;
  // The status and URL are those of the last response, after any redirects.
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  char* effective = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr) {
    resp.url = effective;
  }
  return resp;
}

CurlTransport::CurlTransport(CurlTransportOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = options;
  impl_->share = curl_share_init();
  // If the share handle can't be made, Configure sets a null share, and transfers run without
  // shared connections, DNS results or TLS sessions.
  if (impl_->share == nullptr) return;
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  // USERDATA hands this Impl to the static lock callbacks. The Impl is heap-allocated, so its
  // address stays fixed.
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlTransport::~CurlTransport() {
  for (CURLM* m : impl_->idle_multis) curl_multi_cleanup(m);
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

core::Result<Response> CurlTransport::RoundTrip(const core::Context& ctx, const Request& req) {
  return impl_->Perform(ctx, req);
}

// Every default Client shares this one transport, so connections and caches are pooled across all
// of them.
std::shared_ptr<Transport> DefaultCurlTransport() {
  // Never destroyed: requests may still run on detached tasks while the process exits.
  static auto* transport = new std::shared_ptr<Transport>(std::make_shared<CurlTransport>());
  return *transport;
}

}  // namespace velmdoc::net
