/*
 * Sends error messages with stack traces to a Sentry store endpoint. Create parses the DSN once
 * into a store URL and a public key. Each CaptureMessage then builds a random event id, turns the
 * stack into event JSON with EventJson, and posts it with fixed timeouts. Any status outside 2xx
 * counts as a rejection.
 */
#include "logging/sentry/error_reporter.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/crypto.h"
#include "core/gofmt.h"
#include "core/time.h"

namespace velmdoc::logging {

namespace {

constexpr std::string_view kVersion = "1.2.20";
constexpr std::chrono::seconds kSendTimeout{5};
constexpr std::chrono::seconds kConnectTimeout{3};
constexpr std::int64_t kMaxReply = 64 * 1024;

core::Error InvalidDSN(std::string_view why) {
  // The DSN itself stays out of the text: it carries the project's key.
  return core::Error(kErrInvalidDSN, "sentry: invalid dsn: " + std::string(why));
}

bool IsProjectId(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    // Only ASCII letters, digits, '-' and '_' are accepted, so the id cannot add a path separator
    // or a query to the URL.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
  });
}

std::string HexAddress(std::uintptr_t a) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The do-while always emits at least one digit: 0 gives "0x0" and 0x1f gives "0x1f".
  do {
    out.insert(out.begin(), kDigits[a & 0xf]);
    a >>= 4;
  } while (a != 0);
  return "0x" + out;
}

nlohmann::json EventJson(const std::string& event_id, std::string_view message,
                         const std::vector<StackFrame>& stack) {
  // The service wants the outermost frame first.
  nlohmann::json frames = nlohmann::json::array();
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    nlohmann::json f = {{"instruction_addr", HexAddress(it->address)}};
    // Empty function or module names are left out of the frame rather than sent as empty strings.
    if (!it->function.empty()) f["function"] = it->function;
    if (!it->module.empty()) f["package"] = it->module;
    frames.push_back(std::move(f));
  }
  const auto now = core::Time::Now();
  return {
      {"event_id", event_id},
      {"timestamp", core::FormatRFC3339Nano(core::Time::FromUnixNanos(now.UnixNanos(), 0))},
      {"platform", "native"},
      {"level", "error"},
      {"logger", "velmdoc"},
      {"message", {{"formatted", std::string(message)}}},
      {"release", "velmdoc@" + std::string(kVersion)},
      {"sdk", {{"name", "velmdoc"}, {"version", std::string(kVersion)}}},
      {"threads",
       {{"values",
         {{{"id", static_cast<long>(syscall(SYS_gettid))},
           {"current", true},
           {"crashed", false},
           {"stacktrace", {{"frames", std::move(frames)}}}}}}}},
  };
}

}  // namespace

ErrorReporter::ErrorReporter(std::string store_url, std::string public_key)
    : store_url_(std::move(store_url)), public_key_(std::move(public_key)) {}

ErrorReporter::~ErrorReporter() = default;

core::Result<std::unique_ptr<ErrorReporter>> ErrorReporter::Create(std::string_view dsn) {
  auto sep = dsn.find("://");
  if (sep == std::string_view::npos) return core::Fail(InvalidDSN("no scheme"));
  std::string_view scheme = dsn.substr(0, sep);
  if (scheme != "http" && scheme != "https") {
    return core::Fail(InvalidDSN("scheme must be http or https"));
  }
  std::string_view rest = dsn.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);

  // The last '@' splits the user info from the host. Only the text before any ':' in the user info
  // is kept as the key.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return core::Fail(InvalidDSN("no public key"));
  std::string_view key = authority.substr(0, at).substr(0, authority.substr(0, at).find(':'));
  std::string_view host = authority.substr(at + 1);
  if (key.empty()) return core::Fail(InvalidDSN("no public key"));
  if (host.empty()) return core::Fail(InvalidDSN("no host"));

  while (path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes were stripped above, so the project id is the last path segment. Everything
  // before it, slash included, becomes the prefix.
  auto last = path.rfind('/');
  std::string_view prefix = last == std::string_view::npos ? "" : path.substr(0, last + 1);
  std::string_view project = last == std::string_view::npos ? path : path.substr(last + 1);
  if (project.empty()) return core::Fail(InvalidDSN("no project id"));
  if (!IsProjectId(project)) return core::Fail(InvalidDSN("bad project id"));

  std::string url = std::string(scheme) + "://" + std::string(host) + "/" + std::string(prefix) +
                    "api/" + std::string(project) + "/store/";
  return std::unique_ptr<ErrorReporter>(new ErrorReporter(std::move(url), std::string(key)));
}

core::Status ErrorReporter::CaptureMessage(std::string_view message,
                                           const std::vector<StackFrame>& stack) {
  auto random = core::RandomBytes(16);
  if (!random) return core::Fail(core::Errorf("sentry: event id: %w", random.error()));
  // 16 random bytes hex-encode to a 32-character event id.
  std::string event_id = core::HexEncode(*random);

  net::Request req;
  req.method = "POST";
  req.url = store_url_;
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("User-Agent", "velmdoc/" + std::string(kVersion));
  req.headers.Add("X-Sentry-Auth", "Sentry sentry_version=7, sentry_client=velmdoc/" +
                                       std::string(kVersion) + ", sentry_key=" + public_key_);
  // Invalid UTF-8 in a message is replaced rather than failing the report.
  req.body = EventJson(event_id, message, stack)
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The connect step gets at most 3 s and the whole request 5 s, and the reply is capped at 64
  // KiB.
  req.timeout = kSendTimeout;
  req.connect_timeout = kConnectTimeout;
  req.max_response_bytes = kMaxReply;
  // Redirects are not followed, so a 3xx answer ends as a kErrReportRejected failure.
  req.follow_redirects = false;

  // The call runs with a background context, so only the request timeouts bound it.
  auto resp = client_.Do(core::Context::Background(), std::move(req));
  if (!resp) return core::Fail(core::Errorf("sentry: send event: %w", resp.error()));
  if (resp->status < 200 || resp->status > 299) {
    return core::Fail(
        core::KindErrorf(kErrReportRejected, "sentry: server answered %d", resp->status));
  }
  return core::Ok();
}

}  // namespace velmdoc::logging
