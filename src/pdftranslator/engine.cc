/*
 * Implements the parts of EngineHTTPWorker that talk to an engine over loopback HTTP: building
 * requests, naming its address, checking health and cancelling jobs. For an engine this process
 * started, Health and CancelJob first call ProveListener, which checks that the listener on the
 * engine's port belongs to the process we launched before any request goes out. A worker whose
 * port_ is zero talks to an engine it did not start, at base_url_ as given.
 */
#include "pdftranslator/engine.h"

#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "logging/std_log.h"
#include "pdftranslator/engine_internal.h"
#include "platform/listener.h"

namespace velmdoc::pdftranslator {

namespace {

// Caps how much of a failing health response body is copied into the error.
constexpr std::size_t kHealthBodyLimit = 512;

}  // namespace

// The engine listens on loopback; an environment proxy must never see these requests.
net::Request EngineHTTPWorker::NewRequest(std::string method, std::string_view path) const {
  net::Request req;
  req.method = std::move(method);
  req.url = BaseURL() + std::string(path);
  req.proxy = net::Proxy::Direct();
  req.follow_redirects = false;
  // secret_ is empty for an engine we did not start, and then no header is sent.
  if (!secret_.empty()) req.headers.Set(kEngineSecretHeader, secret_);
  return req;
}

std::string EngineHTTPWorker::BaseURL() const {
  int port = port_.load();
  if (port == 0) return base_url_;
  return "http://" + host_ + ":" + std::to_string(port);
}

core::Status EngineHTTPWorker::ProveListener() {
  const int port = port_.load();
  if (port == 0) return core::Ok();  // an engine we did not start
  // A started engine whose pid is no longer recorded cannot be proved, so the request is refused
  // instead of sent.
  int pid = owned_pid_.load();
  if (pid == 0) return core::Fail(core::Error("pdftranslator: engine not running"));
  auto owner = platform::FindListenerOwner(port, pid);
  if (!owner)
    return core::Fail(core::Errorf("pdftranslator: engine port check: %w", owner.error()));
  if (*owner == platform::ListenerOwner::kOurs) return core::Ok();
  if (*owner == platform::ListenerOwner::kNone) {
    return core::Fail(core::Errorf("pdftranslator: engine not listening on 127.0.0.1:%d", port));
  }
  // exchange(true) returns the old value, so this line is logged once per worker however many
  // requests are refused.
  if (!foreign_logged_.exchange(true)) {
    logging::StdLogf(
        "pdftranslator: refusing 127.0.0.1:%d: the listener is not the engine we started "
        "(pid %d); nothing is sent there",
        port, pid);
  }
  return core::Fail(core::KindErrorf(
      kErrForeignListener, "pdftranslator: 127.0.0.1:%d is held by another program", port));
}

EngineHTTPWorker::EngineHTTPWorker(std::string kind, std::string base_url, EngineTimings timings)
    : kind_(std::move(kind)), base_url_(engine_internal::TrimURL(base_url)), timings_(timings) {}

EngineHTTPWorker::~EngineHTTPWorker() {
  // An owned engine must not outlive its worker; the waiter tasks end with it.
  core::IgnoreError(Stop(), "a worker going away has nobody to report to");
  waiters_.JoinAll();
}

std::unique_ptr<EngineHTTPWorker> NewEngineHTTPWorker(std::string kind, std::string base_url,
                                                      EngineTimings timings) {
  // The constructor is private, so std::make_unique cannot reach it; new is called inside the
  // friend.
  return std::unique_ptr<EngineHTTPWorker>(
      new EngineHTTPWorker(std::move(kind), std::move(base_url), timings));
}

core::Status EngineHTTPWorker::Health(const core::Context& ctx) {
  TRY(ProveListener());
  auto resp = http_.Do(ctx, NewRequest("GET", "/health"));
  if (!resp) return core::Fail(core::Errorf("pdftranslator: engine health: %w", resp.error()));
  if (resp->status == 200) return core::Ok();
  std::string body = resp->body.substr(0, kHealthBodyLimit);
  return core::Fail(core::Errorf("pdftranslator: engine health status %d: %s", resp->status, body));
}

core::Status EngineHTTPWorker::CancelJob(const core::Context& ctx, const std::string& job_id) {
  TRY(ProveListener());
  net::Request req = NewRequest("POST", "/v1/cancel");
  req.headers.Set("Content-Type", "application/json");
  // Only a transport failure is reported below; the HTTP status of the cancel reply is not
  // checked.
  req.body = nlohmann::json{{"jobId", job_id}}.dump();
  auto resp = http_.Do(ctx, std::move(req));
  if (!resp) return core::Fail(resp.error());
  return core::Ok();
}

int EngineHTTPWorker::OwnedPid() {
  // cmd_ is replaced by launches and stops, so it is read under cmd_mu_; the pid comes from the
  // current process object, not owned_pid_.
  std::lock_guard lock(cmd_mu_);
  return cmd_ ? cmd_->Pid() : 0;
}

}  // namespace velmdoc::pdftranslator
