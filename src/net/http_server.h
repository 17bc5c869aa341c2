// A small HTTP server on 127.0.0.1: routes with {name} parameters, middleware that may answer
// early, recovery from handler failures, streamed request bodies (large uploads) and streamed
// responses (server-sent events) that end when the server stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace velmdoc::net {

struct AcceptedConn;

// Reading a streamed request body failed, or the receiving callback stopped it.
inline constexpr core::ErrorKind kErrBodyRead{"http: cannot read request body"};

// One part header of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::string filename;
  std::string content_type;
};

using ChunkReceiver = std::function<bool(std::string_view chunk)>;  // false stops reading
using PartReceiver = std::function<bool(const MultipartPart& part)>;

class ServerRequest {
 public:
  struct Source;  // defined by the server
  explicit ServerRequest(const Source* source) : src_(source) {}

  const std::string& method() const;
  const std::string& path() const;  // decoded, without the query
  const std::string& remote_addr() const;
  // First value of a header (case-insensitive name); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // First value of a query parameter (decoded); empty when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // A path parameter of the matched route ("id" of "/jobs/{id}"); empty when absent.
  std::string Param(std::string_view name) const;
  // The whole body; empty on routes registered with HandleStreamedBody.
  const std::string& body() const;

  // Streamed-body routes only, once per request: hands the body over in chunks as it arrives.
  core::Status ReadBody(const ChunkReceiver& on_chunk) const;
  // Same for a multipart/form-data body: `on_part` at the start of every part, then that part's
  // bytes through `on_chunk`.
  core::Status ReadMultipart(const PartReceiver& on_part, const ChunkReceiver& on_chunk) const;

  // Ends when the server stops.
  const core::Context& context() const;

 private:
  const Source* src_;
};

// The writing end of a streamed response.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends the bytes at once. False when the client went away: stop writing then.
  virtual bool Write(std::string_view bytes) = 0;
  // Ends when the server stops; stream loops must wait on it and return promptly.
  virtual const core::Context& context() const = 0;
  // Runs `wake` when the server stops (at once if it already has), so a loop blocked on its own
  // queue can return. Dropped when the stream ends; `wake` must own what it touches.
  virtual void OnStop(std::function<void()> wake) = 0;
};

// Produces a streamed body. Runs on the request's worker thread after the handler returned and
// the headers were sent; the connection ends when it returns.
using StreamBody = std::function<void(StreamWriter& writer)>;

class ServerResponse {
 public:
  struct Sink;  // defined by the server
  explicit ServerResponse(Sink* sink) : sink_(sink) {}

  void SetStatus(int status);
  int status() const;
  void SetHeader(const std::string& name, const std::string& value);
  void SetBody(std::string body, const std::string& content_type);
  // Sends `body` as it is, without a copy; it is kept alive until the answer is written.
  void SetSharedBody(std::shared_ptr<const std::string> body, const std::string& content_type);
  // `body` as compact JSON (invalid UTF-8 replaced) with "application/json; charset=utf-8".
  void SetJSON(int status, const nlohmann::json& body);
  void Redirect(const std::string& location, int status = 303);
  void Stream(const std::string& content_type, StreamBody body);

 private:
  Sink* sink_;
};

using Handler = std::function<void(const ServerRequest& req, ServerResponse& res)>;

enum class Verdict { kNext, kAnswered };
// Runs before a handler; kAnswered means it wrote the answer and the chain stops there.
using Middleware = std::function<Verdict(const ServerRequest& req, ServerResponse& res)>;

struct ServerOptions {
  int port = 0;  // 0: chosen by the system
  // Worker threads grow on demand up to this many and end after `worker_idle_timeout` without
  // work. Every open stream holds one, so this bounds streams plus requests in progress;
  // further requests wait for a free worker.
  std::size_t max_workers = 256;
  std::chrono::milliseconds worker_idle_timeout{30000};
  // Heads are read off the workers, by one thread: a connection must deliver its request line
  // and headers within `head_timeout` (else 408), within `max_header_bytes` and `max_headers`
  // (else 431). At most `max_pending` connections wait for their head (the oldest is dropped
  // for a new one) and at most as many complete requests wait for a worker (then 503).
  std::chrono::milliseconds head_timeout{10000};
  std::size_t max_header_bytes = 32 << 10;
  std::size_t max_headers = 100;
  std::size_t max_pending = 256;
  // Keep-alive: after an answer, a connection waits for its next head like a new one (same
  // deadline and limits), off the workers; at most `max_idle` wait with nothing received
  // (the oldest is closed for a newer one).
  std::size_t max_idle = 64;
  // Larger bodies are answered 413: a declared length at once, a chunked one when it gets there.
  // Middleware and the route's guards run before any of the body is read.
  std::int64_t max_body_bytes = 64LL << 20;
  std::chrono::milliseconds read_timeout{10000};   // one body read
  std::chrono::milliseconds write_timeout{10000};  // one write to a client that does not read
  // Receives failure reports (handler exceptions, server errors); the file logger (ERROR)
  // when unset.
  std::function<void(std::string_view line)> log;
};

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options = {});
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Registration happens before Start().
  // Middleware for every request, before routing, in the order added.
  void Use(Middleware middleware);
  // `pattern` is a path with {name} for one segment and {name...} for the rest of the path;
  // `guards` run (in order) after routing, before the handler.
  void Handle(const std::string& method, std::string_view pattern, Handler handler,
              std::vector<Middleware> guards = {});
  // Like Handle, but the body is not read beforehand: the handler streams it with ReadBody or
  // ReadMultipart (only for methods that carry a body).
  void HandleStreamedBody(const std::string& method, std::string_view pattern, Handler handler,
                          std::vector<Middleware> guards = {});

  // Binds 127.0.0.1 and serves on background threads.
  core::Status Start();
  int port() const { return port_; }
  // Ends open streams (their context ends), stops accepting, waits for requests in progress.
  // Idempotent.
  void Stop();

  struct StopHooks;  // internal: wake-ups of open streams

 private:
  struct Route;
  struct Impl;
  void Log(std::string_view line) const;
  bool AnswerBeforeBody(const ServerRequest::Source& src, ServerResponse& response);
  void ServeConnection(AcceptedConn conn);

  ServerOptions options_;
  core::Context ctx_;  // cancelled by Stop
  std::shared_ptr<StopHooks> stop_hooks_;
  std::vector<Middleware> middleware_;
  std::vector<std::shared_ptr<Route>> routes_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace velmdoc::net
