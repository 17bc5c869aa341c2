#include "net/http_server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "core/gofmt.h"

namespace velmdoc::net {

struct ServerRequest::Source {
  const httplib::Request& req;
  const std::vector<std::string>* param_names;  // null before routing
  const httplib::ContentReader* reader;         // null unless the body is streamed
  const core::Context& ctx;
};

struct HttpServer::StopHooks {
  std::mutex mu;
  bool stopped = false;                                  // guarded by mu
  std::uint64_t next_id = 1;                             // guarded by mu
  std::map<std::uint64_t, std::function<void()>> hooks;  // guarded by mu

  // Returns 0 when already stopped (then `fn` has run).
  std::uint64_t Add(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (!stopped) {
        hooks.emplace(next_id, std::move(fn));
        return next_id++;
      }
    }
    fn();
    return 0;
  }
  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    hooks.erase(id);
  }
  void RunAll() {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      stopped = true;
      run.swap(hooks);
    }
    for (auto& [id, fn] : run) fn();
  }
};

struct ServerResponse::Sink {
  httplib::Response& res;
  const core::Context& ctx;
  std::function<void(std::string_view)> log;
  std::shared_ptr<HttpServer::StopHooks> stop_hooks;
};

struct HttpServer::Route {
  std::string method;
  std::string regex;
  std::vector<std::string> param_names;
  Handler handler;
  std::vector<Middleware> guards;
  bool streamed_body = false;
};

namespace {

// Worker threads created on demand up to a maximum and kept until shutdown. A fixed pool would
// let long-lived event streams starve ordinary requests.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { Work(); });
    }
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
    // No enqueue can add threads after shutdown_ is set.
    for (auto& t : threads_) t.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
        --idle_;
        if (jobs_.empty()) return;  // shut down and drained
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<std::thread> threads_;        // guarded by mu_ until shutdown
  std::size_t idle_ = 0;                    // guarded by mu_
  bool shutdown_ = false;                   // guarded by mu_
};

// "/jobs/{id}/files/{kind}" -> "/jobs/([^/]+)/files/([^/]+)"; "{rest...}" takes the remainder.
std::string PatternToRegex(std::string_view pattern, std::vector<std::string>* names) {
  std::string re;
  for (std::size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    if (c == '{') {
      std::size_t close = pattern.find('}', i);
      if (close != std::string_view::npos) {
        std::string_view name = pattern.substr(i + 1, close - i - 1);
        bool rest = name.ends_with("...");
        if (rest) name.remove_suffix(3);
        names->emplace_back(name);
        re += rest ? "(.*)" : "([^/]+)";
        i = close + 1;
        continue;
      }
    }
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) re += '\\';
    re += c;
    ++i;
  }
  return re;
}

std::string DumpJSON(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AnswerInternalError(httplib::Response& res) {
  res.status = 500;
  res.content_provider_ = nullptr;
  res.content_length_ = 0;
  res.is_chunked_content_provider_ = false;
  res.set_content(DumpJSON({{"error", "internal server error"}}),
                  "application/json; charset=utf-8");
}

class SinkWriter : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, const core::Context& ctx,
             std::shared_ptr<HttpServer::StopHooks> hooks)
      : sink_(sink), ctx_(ctx), hooks_(std::move(hooks)) {}
  ~SinkWriter() override {
    for (auto id : hook_ids_) hooks_->Remove(id);
  }

  bool Write(std::string_view bytes) override {
    if (failed_) return false;
    if (bytes.empty()) return true;
    if (!sink_.is_writable() || !sink_.write(bytes.data(), bytes.size())) failed_ = true;
    return !failed_;
  }
  const core::Context& context() const override { return ctx_; }
  void OnStop(std::function<void()> wake) override {
    if (auto id = hooks_->Add(std::move(wake))) hook_ids_.push_back(id);
  }
  bool failed() const { return failed_; }

 private:
  httplib::DataSink& sink_;
  const core::Context& ctx_;
  std::shared_ptr<HttpServer::StopHooks> hooks_;
  std::vector<std::uint64_t> hook_ids_;
  bool failed_ = false;
};

// Reports the exception being handled as "http: <what> failed: <method> <path>: <text>".
std::string DescribeFailure(std::string_view what, const httplib::Request& req) {
  std::string text = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  return core::Sprintf("http: %s failed: %s %s: %s", what, req.method, req.path, text);
}

}  // namespace

// --- ServerRequest ----------------------------------------------------------------------------

const std::string& ServerRequest::method() const { return src_->req.method; }
const std::string& ServerRequest::path() const { return src_->req.path; }
const std::string& ServerRequest::remote_addr() const { return src_->req.remote_addr; }
const std::string& ServerRequest::body() const { return src_->req.body; }
const core::Context& ServerRequest::context() const { return src_->ctx; }

std::string ServerRequest::Header(std::string_view name) const {
  return src_->req.get_header_value(std::string(name));
}
bool ServerRequest::HasHeader(std::string_view name) const {
  return src_->req.has_header(std::string(name));
}
std::string ServerRequest::Query(std::string_view name) const {
  return src_->req.get_param_value(std::string(name));
}
bool ServerRequest::HasQuery(std::string_view name) const {
  return src_->req.has_param(std::string(name));
}

std::string ServerRequest::Param(std::string_view name) const {
  if (!src_->param_names) return {};
  const auto& names = *src_->param_names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    if (i + 1 < src_->req.matches.size()) return src_->req.matches[i + 1].str();
    return {};
  }
  return {};
}

core::Status ServerRequest::ReadBody(const ChunkReceiver& on_chunk) const {
  if (!src_->reader) {
    // Buffered (or bodiless) request: hand over what was read.
    const std::string& body = src_->req.body;
    if (!body.empty() && !on_chunk(body)) return core::Fail(kErrBodyRead);
    return core::Ok();
  }
  bool ok = (*src_->reader)(
      [&](const char* data, std::size_t len) { return on_chunk(std::string_view(data, len)); });
  if (!ok) return core::Fail(kErrBodyRead);
  return core::Ok();
}

core::Status ServerRequest::ReadMultipart(const PartReceiver& on_part,
                                          const ChunkReceiver& on_chunk) const {
  const httplib::Request& req = src_->req;
  if (!req.is_multipart_form_data()) {
    return core::Fail(core::Error(kErrBodyRead, "http: not a multipart/form-data body"));
  }
  if (!src_->reader) {
    for (const auto& [name, file] : req.files) {
      if (!on_part({file.name, file.filename, file.content_type})) return core::Fail(kErrBodyRead);
      if (!file.content.empty() && !on_chunk(file.content)) return core::Fail(kErrBodyRead);
    }
    return core::Ok();
  }
  bool ok = (*src_->reader)(
      [&](const httplib::MultipartFormData& file) {
        return on_part({file.name, file.filename, file.content_type});
      },
      [&](const char* data, std::size_t len) { return on_chunk(std::string_view(data, len)); });
  if (!ok) return core::Fail(kErrBodyRead);
  return core::Ok();
}

// --- ServerResponse ---------------------------------------------------------------------------

void ServerResponse::SetStatus(int status) { sink_->res.status = status; }
int ServerResponse::status() const { return sink_->res.status; }

void ServerResponse::SetHeader(const std::string& name, const std::string& value) {
  sink_->res.set_header(name, value);
}

void ServerResponse::SetBody(std::string body, const std::string& content_type) {
  sink_->res.set_content(std::move(body), content_type);
}

void ServerResponse::SetJSON(int status, const nlohmann::json& body) {
  sink_->res.status = status;
  sink_->res.set_content(DumpJSON(body), "application/json; charset=utf-8");
}

void ServerResponse::Redirect(const std::string& location, int status) {
  sink_->res.set_redirect(location, status);
}

void ServerResponse::Stream(const std::string& content_type, StreamBody body) {
  if (sink_->res.status == -1) sink_->res.status = 200;
  core::Context ctx = sink_->ctx;
  auto log = sink_->log;
  auto hooks = sink_->stop_hooks;
  sink_->res.set_chunked_content_provider(content_type, [body = std::move(body), ctx, log, hooks](
                                                            std::size_t, httplib::DataSink& sink) {
    SinkWriter writer(sink, ctx, hooks);
    try {
      body(writer);
    } catch (...) {
      std::string text = "unknown exception";
      try {
        throw;
      } catch (const std::exception& e) {
        text = e.what();
      } catch (...) {
      }
      log(core::Sprintf("http: stream failed: %s", text));
      return false;
    }
    // A broken connection must not be finished with a closing chunk.
    if (writer.failed()) return false;
    sink.done();
    return true;
  });
}

// --- HttpServer -------------------------------------------------------------------------------

namespace {

// httplib's own stop() does nothing until its accept loop runs; closing the listening socket
// directly makes a Stop() that races with Start() still end the loop.
class LoopbackServer : public httplib::Server {
 public:
  void ForceStop() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock == INVALID_SOCKET) return;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
};

}  // namespace

struct HttpServer::Impl {
  LoopbackServer server;
  std::thread listener;
  std::mutex stop_mu;
};

HttpServer::HttpServer(ServerOptions options)
    : options_(std::move(options)),
      ctx_(core::Context::WithCancel(core::Context::Background())),
      stop_hooks_(std::make_shared<StopHooks>()) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Log(std::string_view line) const {
  if (options_.log) {
    options_.log(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void HttpServer::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void HttpServer::Handle(const std::string& method, std::string_view pattern, Handler handler,
                        std::vector<Middleware> guards) {
  auto route = std::make_shared<Route>();
  route->method = method;
  route->regex = PatternToRegex(pattern, &route->param_names);
  route->handler = std::move(handler);
  route->guards = std::move(guards);
  routes_.push_back(std::move(route));
}

void HttpServer::HandleStreamedBody(const std::string& method, std::string_view pattern,
                                    Handler handler, std::vector<Middleware> guards) {
  Handle(method, pattern, std::move(handler), std::move(guards));
  routes_.back()->streamed_body = true;
}

core::Status HttpServer::Start() {
  if (impl_) return core::Fail(core::Error("http: server already started"));
  if (ctx_.IsDone()) return core::Fail(core::Error("http: server stopped"));
  impl_ = std::make_unique<Impl>();
  LoopbackServer& svr = impl_->server;

  auto log = [this](std::string_view line) { Log(line); };
  std::size_t max_workers = options_.max_workers;
  svr.new_task_queue = [max_workers] { return new GrowingPool(max_workers); };
  svr.set_keep_alive_max_count(options_.keep_alive ? 100 : 1);
  svr.set_keep_alive_timeout(options_.idle_timeout.count());
  svr.set_read_timeout(options_.read_timeout.count());
  svr.set_write_timeout(options_.write_timeout.count());
  svr.set_payload_max_length(static_cast<std::size_t>(options_.max_body_bytes));
  svr.set_tcp_nodelay(true);
  // httplib's default also sets SO_REUSEPORT, which would let a second server bind our port.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });

  // Runs `fn` and turns an escaping exception into a logged 500.
  auto recover = [log](const httplib::Request& req, httplib::Response& res, auto&& fn) -> bool {
    try {
      return fn();
    } catch (...) {
      log(DescribeFailure("handler", req));
      AnswerInternalError(res);
      return false;
    }
  };

  svr.set_pre_routing_handler(
      [this, log, recover](const httplib::Request& req, httplib::Response& res) {
        bool answered = recover(req, res, [&] {
          ServerRequest::Source src{req, nullptr, nullptr, ctx_};
          ServerRequest request(&src);
          ServerResponse::Sink sink{res, ctx_, log, stop_hooks_};
          ServerResponse response(&sink);
          for (const auto& mw : middleware_) {
            if (mw(request, response) == Verdict::kAnswered) return true;
          }
          return false;
        });
        return answered || res.status == 500 ? httplib::Server::HandlerResponse::Handled
                                             : httplib::Server::HandlerResponse::Unhandled;
      });

  httplib::Server::HandlerWithResponse on_error = [](const httplib::Request&,
                                                     httplib::Response& res) {
    if (!res.body.empty() || res.content_provider_) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    std::string text = res.status == 404   ? "404 page not found"
                       : res.status == 413 ? "413 request entity too large"
                                           : std::to_string(res.status);
    res.set_content(text + "\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  };
  svr.set_error_handler(std::move(on_error));

  for (const auto& route : routes_) {
    auto dispatch = [this, route, log, recover](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader* reader) {
      recover(req, res, [&] {
        ServerRequest::Source src{req, &route->param_names, reader, ctx_};
        ServerRequest request(&src);
        ServerResponse::Sink sink{res, ctx_, log, stop_hooks_};
        ServerResponse response(&sink);
        for (const auto& guard : route->guards) {
          if (guard(request, response) == Verdict::kAnswered) return true;
        }
        route->handler(request, response);
        return true;
      });
    };
    httplib::Server::Handler plain = [dispatch](const httplib::Request& req,
                                                httplib::Response& res) {
      dispatch(req, res, nullptr);
    };
    httplib::Server::HandlerWithContentReader streamed =
        [dispatch](const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) { dispatch(req, res, &reader); };
    const std::string& m = route->method;
    const std::string& re = route->regex;
    // Streamed routes also take the plain form for requests that carry no body.
    if (m == "GET") {
      svr.Get(re, plain);
    } else if (m == "POST") {
      if (route->streamed_body) svr.Post(re, streamed);
      svr.Post(re, plain);
    } else if (m == "PUT") {
      if (route->streamed_body) svr.Put(re, streamed);
      svr.Put(re, plain);
    } else if (m == "PATCH") {
      if (route->streamed_body) svr.Patch(re, streamed);
      svr.Patch(re, plain);
    } else if (m == "DELETE") {
      if (route->streamed_body) svr.Delete(re, streamed);
      svr.Delete(re, plain);
    } else if (m == "OPTIONS") {
      svr.Options(re, plain);
    } else {
      return core::Fail(core::Errorf("http: unsupported method %q", m));
    }
  }

  errno = 0;
  int port = -1;
  if (options_.port == 0) {
    port = svr.bind_to_any_port("127.0.0.1");
  } else if (svr.bind_to_port("127.0.0.1", options_.port)) {
    port = options_.port;
  }
  if (port <= 0) {
    int err = errno;
    std::string addr = core::Sprintf("127.0.0.1:%d", options_.port);
    if (err == 0) return core::Fail(core::Error("http: cannot listen on " + addr));
    return core::Fail(core::Error::Wrap("http", core::Error::FromErrno("listen", addr, err)));
  }
  port_ = port;
  impl_->listener = std::thread([this] {
    if (!impl_->server.listen_after_bind() && !ctx_.IsDone()) {
      Log("http: server error: accepting connections failed");
    }
  });
  return core::Ok();
}

void HttpServer::Stop() {
  ctx_.Cancel();
  stop_hooks_->RunAll();
  if (!impl_) return;
  std::lock_guard lock(impl_->stop_mu);
  impl_->server.ForceStop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

}  // namespace velmdoc::net
