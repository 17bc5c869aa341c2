/*
 * Owns the loopback server's lifecycle and the state its handlers share. Start builds a
 * net::HttpServer on a system-chosen port and registers the routes, then writes the discovery
 * file. Shutdown stops the HTTP server before removing that file. mu_ is a shared mutex that
 * guards the module and runtime status every request reads through Read, lifecycle_mu_ guards
 * starting and stopping, and the event-stream count is an atomic.
 */
#include "pdftranslator/httpserver/server.h"

#include "core/gofmt.h"
#include "logging/std_log.h"
#include "net/http_server.h"
#include "pdftranslator/httpserver/discovery.h"
#include "pdftranslator/httpserver/events.h"
#include "pdftranslator/httpserver/routes.h"
#include "pdftranslator/httpserver/token.h"
#include "pdftranslator/httpserver/upload.h"

namespace velmdoc::pdftranslator::httpserver {

Server::Server(std::shared_ptr<Module> module, std::string token, ServerOptions options)
    : token_(std::move(token)), options_(std::move(options)), module_(std::move(module)) {}

Server::~Server() { Shutdown(); }

void Server::SetPDFModule(std::shared_ptr<Module> module) {
  std::unique_lock lock(mu_);
  module_ = std::move(module);
}

void Server::SetRuntimeStatus(bool worker_ready, AuthCheck auth_check) {
  std::unique_lock lock(mu_);
  worker_ready_ = worker_ready;
  auth_check_ = std::move(auth_check);
}

Server::Snapshot Server::Read() const {
  std::shared_lock lock(mu_);
  // The state is copied out under the shared lock, so handlers keep a stable set without holding
  // the lock for the whole request.
  return {module_, worker_ready_, auth_check_};
}

std::shared_ptr<void> Server::TakeStreamSlot() {
  // The slot is reserved first and given back on overflow. With 64 streams open, the next caller
  // sees 64 and returns its increment, so concurrent callers never keep more than the limit.
  if (open_streams_.fetch_add(1) >= kMaxEventStreams) {
    open_streams_.fetch_sub(1);
    return nullptr;
  }
  // The deleter never deletes the Server; the pointer only marks the slot as taken, and its
  // destruction releases the slot.
  return std::shared_ptr<void>(this, [this](void*) { open_streams_.fetch_sub(1); });
}

void Server::Log(std::string_view line) const {
  if (options_.log) return options_.log(line);
  logging::StdLog(line);
}

int Server::port() const {
  std::lock_guard lock(lifecycle_mu_);
  return http_ ? http_->port() : 0;
}

core::Status Server::Start() {
  std::lock_guard lock(lifecycle_mu_);
  // shut_down_ stays true, so a shut-down server cannot be started again.
  if (http_ || shut_down_) return core::Fail(core::Error("httpserver: server already started"));
  // Leftover uploads are swept before serving; if the uploads directory is unavailable the sweep
  // is skipped.
  if (auto uploads = UploadsDir(options_.data_dir)) SweepUploads(*uploads);
  net::ServerOptions http_options;
  http_options.port = 0;
  // The limit covers the largest upload plus its multipart overhead; other routes get the smaller
  // limit in the middleware.
  http_options.max_body_bytes = kMaxUploadBytes + kMaxUploadOverheadBytes;
  http_options.read_timeout = std::chrono::seconds(10);
  // Bounds one write to a client that stopped reading; streams themselves stay open.
  http_options.write_timeout = std::chrono::seconds(60);
  auto http = std::make_unique<net::HttpServer>(http_options);
  Routes::Register(*this, *http);
  if (auto started = http->Start(); !started) {
    return core::Fail(core::Errorf("httpserver: listen: %w", started.error()));
  }
  // The discovery file is written only after listening succeeds, because only then is the port
  // known.
  auto path = WriteDiscovery(options_.data_dir, http->port(), token_);
  if (!path) {
    // Stopping here keeps a server from running without a discovery file that advertises it.
    http->Stop();
    return core::Fail(core::Errorf("httpserver: discovery: %w", path.error()));
  }
  Log(core::Sprintf("pdftranslator: loopback server on %s",
                    core::Sprintf("127.0.0.1:%d", http->port())));
  Log(core::Sprintf("pdftranslator: discovery file written to %s", *path));
  // http_ is set only on success, so after a failed Start port() is 0 and Shutdown skips stopping
  // and removal.
  http_ = std::move(http);
  return core::Ok();
}

void Server::Shutdown() {
  std::lock_guard lock(lifecycle_mu_);
  // shut_down_ is set even when the server never started, so a later Start fails.
  if (shut_down_) return;
  shut_down_ = true;
  if (!http_) return;
  http_->Stop();
  if (auto removed = RemoveDiscovery(options_.data_dir, token_); !removed) {
    Log(core::Sprintf("pdftranslator: remove discovery: %v", removed.error().text()));
  }
}

core::Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<Module> module,
                                                ServerOptions options) {
  // The check comes first, so no token work is tried without a data directory.
  if (options.data_dir.empty()) {
    return core::Fail(core::Error("httpserver: token: no application data directory"));
  }
  auto token = LoadOrCreateToken(options.data_dir);
  if (!token) return core::Fail(core::Errorf("httpserver: token: %w", token.error()));
  return std::make_unique<Server>(std::move(module), std::move(*token), std::move(options));
}

}  // namespace velmdoc::pdftranslator::httpserver
