#include "pdftranslator/engine.h"

#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "pdftranslator/engine_internal.h"

namespace velmdoc::pdftranslator {

namespace {

constexpr std::size_t kHealthBodyLimit = 512;

// The engine listens on loopback; an environment proxy must never see these requests.
net::Request EngineRequest(std::string method, std::string url) {
  net::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.proxy = net::Proxy::Direct();
  req.follow_redirects = false;
  return req;
}

}  // namespace

EngineHTTPWorker::EngineHTTPWorker(std::string kind, std::string base_url, EngineTimings timings)
    : kind_(std::move(kind)), base_url_(engine_internal::TrimURL(base_url)), timings_(timings) {}

EngineHTTPWorker::~EngineHTTPWorker() {
  // An owned engine must not outlive its worker; the waiter tasks end with it.
  core::IgnoreError(Stop(), "a worker going away has nobody to report to");
  waiters_.JoinAll();
}

std::unique_ptr<EngineHTTPWorker> NewEngineHTTPWorker(std::string kind, std::string base_url,
                                                      EngineTimings timings) {
  return std::unique_ptr<EngineHTTPWorker>(
      new EngineHTTPWorker(std::move(kind), std::move(base_url), timings));
}

core::Status EngineHTTPWorker::Health(const core::Context& ctx) {
  auto resp = http_.Do(ctx, EngineRequest("GET", base_url_ + "/health"));
  if (!resp) return core::Fail(core::Errorf("pdftranslator: engine health: %w", resp.error()));
  if (resp->status == 200) return core::Ok();
  std::string body = resp->body.substr(0, kHealthBodyLimit);
  return core::Fail(core::Errorf("pdftranslator: engine health status %d: %s", resp->status, body));
}

core::Status EngineHTTPWorker::CancelJob(const core::Context& ctx, const std::string& job_id) {
  net::Request req = EngineRequest("POST", base_url_ + "/v1/cancel");
  req.headers.Set("Content-Type", "application/json");
  req.body = nlohmann::json{{"jobId", job_id}}.dump();
  auto resp = http_.Do(ctx, std::move(req));
  if (!resp) return core::Fail(resp.error());
  return core::Ok();
}

int EngineHTTPWorker::OwnedPid() {
  std::lock_guard lock(cmd_mu_);
  return cmd_ ? cmd_->Pid() : 0;
}

}  // namespace velmdoc::pdftranslator
