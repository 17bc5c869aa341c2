/*
 * Serves HTTP on 127.0.0.1. Our own Acceptor reads and limits each request head, a WorkerPool runs
 * one connection at a time per task, and httplib only parses, routes and writes answers over
 * ConnStream. A pre-routing handler runs the middleware and the matching route's guards from the
 * head alone, before any body is read. Only after that does the route's handler see a
 * ServerRequest and ServerResponse wrapping httplib's objects. Stop cancels the server context,
 * wakes streaming responses through stop hooks, signals an eventfd that ends blocked reads, then
 * stops the acceptor and the pool.
 */
#include "net/http_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <regex>

#include "core/gofmt.h"
#include "logging/logging.h"
#include "net/acceptor.h"
#include "net/worker_pool.h"

namespace velmdoc::net {

// These are borrowed references to one request, valid only during one handler or guard call.
struct ServerRequest::Source {
  const httplib::Request& req;
  const std::vector<std::string>* param_names;  // null before routing
  const httplib::ContentReader* reader;         // null unless the body is streamed
  const core::Context& ctx;
  // Set when AnswerBeforeBody matched the path itself; when null, Param reads httplib's own
  // matches.
  const std::smatch* matches = nullptr;  // routing done by us, before the body is read
};

// Wake callbacks registered by streaming writers, so Stop can pull a stream out of a wait. Ids
// start at 1, so 0 can mean that nothing was registered.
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
    // A hook added after Stop runs at once, outside the lock, so a stream that starts late is
    // still woken.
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
      // stopped is set under the same lock as the swap. Any concurrent Add therefore either lands
      // in the swapped map or sees stopped and runs its hook itself, so no hook is missed.
      stopped = true;
      run.swap(hooks);
    }
    // Hooks run outside the lock, so a hook that calls Remove or Add cannot deadlock.
    for (auto& [id, fn] : run) fn();
  }
};

// stop_hooks is shared, so stream providers that outlive the handler still reach it.
struct ServerResponse::Sink {
  httplib::Response& res;
  const core::Context& ctx;
  std::function<void(std::string_view)> log;
  std::shared_ptr<HttpServer::StopHooks> stop_hooks;
};

// regex serves both as httplib's route pattern and, compiled, for our own pre-body match.
// param_names are in capture-group order.
struct HttpServer::Route {
  std::string method;
  std::string regex;
  std::regex compiled;
  std::vector<std::string> param_names;
  Handler handler;
  std::vector<Middleware> guards;
  bool streamed_body = false;
};

namespace {

// "/jobs/{id}/files/{kind}" -> "/jobs/([^/]+)/files/([^/]+)"; "{rest...}" takes the remainder.
std::string PatternToRegex(std::string_view pattern, std::vector<std::string>* names) {
  // Example: "/a.b/{id}" becomes "/a\.b/([^/]+)" with names {"id"}, and "/f/{rest...}" becomes
  // "/f/(.*)" with names {"rest"}.
  std::string re;
  for (std::size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    if (c == '{') {
      // A '{' with no closing '}' falls through and is escaped as a literal.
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
    // Metacharacters are escaped, so a literal '.' or '(' in the pattern matches only itself.
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) re += '\\';
    re += c;
    ++i;
  }
  return re;
}

std::string DumpJSON(const nlohmann::json& body) {
  // Invalid UTF-8 in strings is replaced rather than thrown, so building an answer cannot fail
  // here.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Any content provider a handler installed is dropped first, so the JSON 500 replaces a half-set
// streamed answer.
void AnswerInternalError(httplib::Response& res) {
  res.status = 500;
  res.content_provider_ = nullptr;
  res.content_length_ = 0;
  res.is_chunked_content_provider_ = false;
  res.set_content(DumpJSON({{"error", "internal server error"}}),
                  "application/json; charset=utf-8");
}

// Adapts httplib's DataSink to StreamWriter for one provider call. After the first failed write,
// every later Write returns false without touching the sink.
class SinkWriter : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, const core::Context& ctx,
             std::shared_ptr<HttpServer::StopHooks> hooks)
      : sink_(sink), ctx_(ctx), hooks_(std::move(hooks)) {}
  // Unregisters this writer's wake hooks, so Stop never calls into a stream that has ended.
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
    // A zero id means Stop already ran and wake has run, so there is nothing to remove later.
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
  // Rethrows the exception being handled to read its message. Outside a catch block, the bare
  // throw would call std::terminate.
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

// The name's index in param_names picks capture group index + 1. With pattern
// "/jobs/{id}/files/{kind}" and path "/jobs/7/files/log", Param("kind") finds index 1 and returns
// matches[2], "log". An unknown name, or a call made before routing, yields an empty string.
std::string ServerRequest::Param(std::string_view name) const {
  if (!src_->param_names) return {};
  const auto& names = *src_->param_names;
  const std::smatch& matches = src_->matches ? *src_->matches : src_->req.matches;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    if (i + 1 < matches.size()) return matches[i + 1].str();
    return {};
  }
  return {};
}

// A buffered body arrives in one call and an empty body in none. A receiver returning false
// becomes kErrBodyRead.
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

// The buffered form gives each part's header and then its whole content as one chunk. The streamed
// form lets httplib interleave part headers with their content chunks.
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

void ServerResponse::SetSharedBody(std::shared_ptr<const std::string> body,
                                   const std::string& content_type) {
  // The provider lambda owns the shared string, so it stays alive while httplib writes the slices
  // it asks for. No per-response copy is made.
  std::size_t size = body->size();
  sink_->res.set_content_provider(
      size, content_type,
      [body = std::move(body)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, length);
      });
}

void ServerResponse::SetJSON(int status, const nlohmann::json& body) {
  sink_->res.status = status;
  sink_->res.set_content(DumpJSON(body), "application/json; charset=utf-8");
}

void ServerResponse::Redirect(const std::string& location, int status) {
  sink_->res.set_redirect(location, status);
}

void ServerResponse::Stream(const std::string& content_type, StreamBody body) {
  // A status of -1 is treated as unset and becomes 200.
  if (sink_->res.status == -1) sink_->res.status = 200;
  // These are copied because the provider runs after the handler has returned, when the Sink is
  // gone.
  core::Context ctx = sink_->ctx;
  auto log = sink_->log;
  auto hooks = sink_->stop_hooks;
  sink_->res.set_chunked_content_provider(content_type, [body = std::move(body), ctx, log, hooks](
                                                            std::size_t, httplib::DataSink& sink) {
    // One writer per provider call, so its stop hooks are removed when the call returns.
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
      // Returning false makes httplib abandon the connection rather than finish the chunked body.
      return false;
    }
    // A broken connection must not be finished with a closing chunk.
    if (writer.failed()) return false;
    // Sends the terminating chunk only after the body ran to its end.
    sink.done();
    return true;
  });
}

// --- HttpServer -------------------------------------------------------------------------------

namespace {

using std::chrono::milliseconds;

// A connection is closed after this many answers, so no client keeps one forever.
constexpr std::size_t kMaxRequestsPerConnection = 1000;

// One accepted connection as httplib reads and writes it. The head was read by the acceptor and
// is replayed first; body bytes are counted against a budget (chunked framing too), and a read
// waits at most the read timeout and ends at once when the server stops.
class ConnStream final : public httplib::Stream {
 public:
  // The budget counts the replayed head as well. A 300-byte head with max_body 1 MiB plus 64 KiB
  // slack allows 300 + 1,114,112 bytes in total.
  ConnStream(AcceptedConn conn, std::uint64_t body_budget, int stop_fd, int local_port,
             milliseconds read_timeout, milliseconds write_timeout)
      : conn_(std::move(conn)),
        limit_(conn_.head.head_bytes + body_budget),
        stop_fd_(stop_fd),
        local_port_(local_port),
        read_timeout_(read_timeout),
        write_timeout_(write_timeout) {}

  bool over_budget() const { return over_budget_; }

  // The request was read exactly to its end, so whatever follows is the next request's.
  bool ReadToItsEnd() const {
    // Chunked bodies end in framing this class does not track, so such connections are never kept
    // for reuse.
    if (over_budget_ || conn_.head.chunked) return false;
    // Example: a 200-byte head with Content-Length 50 must have consumed exactly 250 bytes. If a
    // recv read past the body, the count is higher and the connection is closed.
    return consumed_ == conn_.head.head_bytes + conn_.head.content_length.value_or(0);
  }
  // The connection for its next request, with what already came of it.
  AcceptedConn TakeForNext() {
    AcceptedConn next;
    next.fd = conn_.fd;
    // Only unread bytes of the replay buffer carry over. Bytes taken by recv are never kept, which
    // is why ReadToItsEnd demands an exact count.
    next.received = conn_.received.substr(pos_);
    next.remote_ip = std::move(conn_.remote_ip);
    next.remote_port = conn_.remote_port;
    // Carries the answer count forward, so the per-connection cap is enforced across requests.
    next.served = conn_.served + 1;
    return next;
  }

  // Replayed bytes make the stream readable without polling.
  bool is_readable() const override { return pos_ < conn_.received.size() || WaitReadable(); }
  bool is_writable() const override { return Wait(conn_.fd, POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    ssize_t n = 0;
    if (pos_ < conn_.received.size()) {
      n = static_cast<ssize_t>(std::min(size, conn_.received.size() - pos_));
      std::memcpy(ptr, conn_.received.data() + pos_, static_cast<std::size_t>(n));
      pos_ += static_cast<std::size_t>(n);
    } else {
      // A timeout or a stop signal reads as a failed read.
      if (!WaitReadable()) return -1;
      do {
        n = ::recv(conn_.fd, ptr, size, 0);
      } while (n < 0 && errno == EINTR);
      // Zero means the peer closed, and is passed up as end of stream.
      if (n <= 0) return n;
    }
    consumed_ += static_cast<std::uint64_t>(n);
    // The read that crosses the budget fails. The flag lets the error handler answer 413 instead
    // of 400.
    if (consumed_ > limit_) {
      over_budget_ = true;
      return -1;
    }
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      if (!Wait(conn_.fd, POLLOUT, write_timeout_)) return -1;
      // With MSG_NOSIGNAL, a closed peer returns EPIPE here instead of raising SIGPIPE.
      ssize_t n = ::send(conn_.fd, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = conn_.remote_ip;
    port = conn_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    // Reported as loopback because BindLoopback binds only 127.0.0.1.
    ip = "127.0.0.1";
    port = local_port_;
  }
  socket_t socket() const override { return conn_.fd; }

 private:
  static bool Wait(int fd, short events, milliseconds timeout) {
    pollfd pfd{fd, events, 0};
    int n;
    do {
      n = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    // POLLHUP and POLLERR count as ready, so the next send or recv reports the failure instead of
    // waiting out the timeout.
    return n > 0 && (pfd.revents & (events | POLLHUP | POLLERR));
  }
  bool WaitReadable() const {
    pollfd fds[2] = {{conn_.fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n;
    do {
      n = ::poll(fds, 2, static_cast<int>(read_timeout_.count()));
    } while (n < 0 && errno == EINTR);
    // A readable stop_fd wins even when data waits. Since the eventfd is never read, every wait
    // after Stop fails at once, and a timeout (n == 0) fails too.
    return n > 0 && !fds[1].revents && fds[0].revents;
  }

  AcceptedConn conn_;
  std::size_t pos_ = 0;
  std::uint64_t consumed_ = 0;
  const std::uint64_t limit_;
  bool over_budget_ = false;
  const int stop_fd_;
  const int local_port_;
  const milliseconds read_timeout_;
  const milliseconds write_timeout_;
};

// The stream of the request this worker thread is serving, for the error handler.
thread_local const ConnStream* current_stream = nullptr;

// httplib parses, routes and answers; connections, heads and workers are ours.
class LoopbackServer : public httplib::Server {
 public:
  // httplib ends streamed responses once its listening socket reads as invalid; we listen
  // ourselves, so that socket only marks whether we still serve.
  void MarkServing(int listen_fd) { svr_sock_ = listen_fd; }
  void MarkStopping() { svr_sock_ = INVALID_SOCKET; }
  // True when the answer left the connection open for another request.
  bool Serve(ConnStream& stream, bool last) {
    // Set only around process_request, so the error handler on this thread can tell a body that
    // ran over budget.
    current_stream = &stream;
    bool closed = false;
    bool written = process_request(stream, last, closed, [](httplib::Request&) {});
    current_stream = nullptr;
    // last tells httplib to close after this answer, so the connection is never kept in that case.
    return written && !closed && !last;
  }
};

// Binds 127.0.0.1:`port` (0: any) without SO_REUSEPORT, so no second server can share the port.
core::Result<int> BindLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string addr = core::Sprintf("127.0.0.1:%d", port);
  if (fd < 0) return core::Fail(core::Error::FromErrno("socket", addr, errno));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0, the kernel picks a free port and BoundPort reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 512) != 0) {
    // errno is saved before close, which may overwrite it.
    int err = errno;
    ::close(fd);
    return core::Fail(core::Error::Wrap("http", core::Error::FromErrno("listen", addr, err)));
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  // Returns -1 when the socket's address cannot be read.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  return ntohs(sa.sin_port);
}

}  // namespace

struct HttpServer::Impl {
  LoopbackServer server;
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<Acceptor> acceptor;
  int stop_fd = -1;  // an eventfd made readable once by Stop; never read
  // Serializes concurrent Stop calls around the eventfd write and the shutdown of the acceptor and
  // the pool.
  std::mutex stop_mu;
  ~Impl() {
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

// ctx_ is cancelled by Stop. Handlers see it, and once it is cancelled Start refuses and no
// connection is resumed.
HttpServer::HttpServer(ServerOptions options)
    : options_(std::move(options)),
      ctx_(core::Context::WithCancel(core::Context::Background())),
      stop_hooks_(std::make_shared<StopHooks>()) {}

// Stop also runs before Start and when repeated: its steps are guarded or idempotent over empty
// state.
HttpServer::~HttpServer() { Stop(); }

void HttpServer::Log(std::string_view line) const {
  if (options_.log) {
    options_.log(line);
    return;
  }
  logging::Error(line);
}

// Middleware runs in the order added, for every request, before any route guard.
void HttpServer::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

// Routes must be added before Start, which hands httplib only the routes present at that moment.
void HttpServer::Handle(const std::string& method, std::string_view pattern, Handler handler,
                        std::vector<Middleware> guards) {
  auto route = std::make_shared<Route>();
  route->method = method;
  route->regex = PatternToRegex(pattern, &route->param_names);
  route->compiled = std::regex(route->regex);
  route->handler = std::move(handler);
  route->guards = std::move(guards);
  routes_.push_back(std::move(route));
}

void HttpServer::HandleStreamedBody(const std::string& method, std::string_view pattern,
                                    Handler handler, std::vector<Middleware> guards) {
  Handle(method, pattern, std::move(handler), std::move(guards));
  // Marks the route Handle just appended.
  routes_.back()->streamed_body = true;
}

// Middleware, then the guards of the route the request will reach: all of it from the head
// alone, so an unauthenticated client never gets its body read.
bool HttpServer::AnswerBeforeBody(const ServerRequest::Source& base, ServerResponse& response) {
  // Middleware gets no route parameters, since param_names is null here.
  ServerRequest request(&base);
  for (const auto& mw : middleware_) {
    if (mw(request, response) == Verdict::kAnswered) return true;
  }
  const httplib::Request& req = base.req;
  // The first route whose method and full path match decides, and a HEAD request is matched
  // against GET routes. Only that route's guards run. With no match, false lets httplib route the
  // request and answer it itself.
  for (const auto& route : routes_) {
    bool method_fits =
        route->method == req.method || (req.method == "HEAD" && route->method == "GET");
    std::smatch m;
    if (!method_fits || !std::regex_match(req.path, m, route->compiled)) continue;
    // m lives in this frame, so the routed request is used only for the guard calls below.
    ServerRequest::Source src{req, &route->param_names, nullptr, base.ctx, &m};
    ServerRequest routed(&src);
    for (const auto& guard : route->guards) {
      if (guard(routed, response) == Verdict::kAnswered) return true;
    }
    return false;
  }
  return false;
}

void HttpServer::ServeConnection(AcceptedConn conn) {
  // A bad head is answered and closed here, without httplib reading anything. The checks run in
  // this order, so an oversized Content-Length gives 413 even when the head is also malformed.
  const std::uint64_t max_body = static_cast<std::uint64_t>(options_.max_body_bytes);
  int status = 0;
  if (conn.head.state == HeadState::kTooLarge) status = 431;
  if (conn.head.state == HeadState::kMalformed) status = 400;
  if (conn.head.content_length && *conn.head.content_length > max_body) status = 413;
  if (status != 0) {
    WriteEarlyAnswer(conn.fd, status, options_.write_timeout);
    CloseGracefully(conn.fd);
    return;
  }
  // The descriptor is saved before conn is moved into the stream.
  int fd = conn.fd;
  // Chunk framing is a few bytes per chunk; the slack keeps an honest body under the cap.
  constexpr std::uint64_t kFramingSlack = 64 << 10;
  // Example: with 999 answers already served, this one is the last, and the connection closes
  // after the 1000th.
  const bool last = conn.served + 1 >= kMaxRequestsPerConnection;
  ConnStream stream(std::move(conn), max_body + kFramingSlack, impl_->stop_fd, port_,
                    options_.read_timeout, options_.write_timeout);
  // Kept open only when the request's framing is known to have been read exactly; the next
  // head goes back to the acceptor, so an idle connection holds no worker.
  if (impl_->server.Serve(stream, last) && stream.ReadToItsEnd() && !ctx_.IsDone()) {
    // The acceptor waits for the next head with the leftover bytes, and this worker is free.
    impl_->acceptor->Resume(stream.TakeForNext());
    return;
  }
  CloseGracefully(fd);
}

core::Status HttpServer::Start() {
  // Start runs at most once per server, and never after Stop.
  if (impl_) return core::Fail(core::Error("http: server already started"));
  if (ctx_.IsDone()) return core::Fail(core::Error("http: server stopped"));
  impl_ = std::make_unique<Impl>();
  LoopbackServer& svr = impl_->server;

  auto log = [this](std::string_view line) { Log(line); };
  // httplib's own body limit matches ours, so a declared or buffered body past it is refused there
  // too.
  svr.set_payload_max_length(static_cast<std::size_t>(options_.max_body_bytes));
  // What the Keep-Alive header announces; the acceptor enforces the idle time.
  svr.set_keep_alive_max_count(kMaxRequestsPerConnection);
  // At least one second: a 500 ms head_timeout truncates to 0 and is raised to 1.
  svr.set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(options_.head_timeout).count()));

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
          ServerResponse::Sink sink{res, ctx_, log, stop_hooks_};
          ServerResponse response(&sink);
          return AnswerBeforeBody(src, response);
        });
        // Handled stops httplib before it reads the body. A 500 from a throwing guard is also
        // Handled, so the route's handler never runs.
        return answered || res.status == 500 ? httplib::Server::HandlerResponse::Handled
                                             : httplib::Server::HandlerResponse::Unhandled;
      });

  httplib::Server::HandlerWithResponse on_error = [](const httplib::Request&,
                                                     httplib::Response& res) {
    // A body cut off at the budget reads as a bad request to httplib; it is too large.
    if (current_stream && current_stream->over_budget()) {
      res.status = 413;
      res.body.clear();
    }
    // A body or provider already set, by a handler or by AnswerInternalError, is kept as is.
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
    // Captures the route's shared_ptr, so the route outlives every registered handler copy.
    auto dispatch = [this, route, log, recover](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader* reader) {
      recover(req, res, [&] {
        ServerRequest::Source src{req, &route->param_names, reader, ctx_};
        ServerRequest request(&src);
        ServerResponse::Sink sink{res, ctx_, log, stop_hooks_};
        ServerResponse response(&sink);
        // Normally settled before the body was read; repeated for a request that httplib
        // routed elsewhere than the first matching route.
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

  // Non-blocking and never read, so once written it stays readable for every later poll.
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->stop_fd < 0) return core::Fail(core::Error::FromErrno("eventfd", "http", errno));
  auto fd = BindLoopback(options_.port);
  if (!fd) return core::Fail(fd.error());
  // The bound port is read back, so port 0 reports the port actually in use.
  port_ = BoundPort(*fd);
  svr.MarkServing(*fd);

  impl_->pool = std::make_unique<WorkerPool>(options_.max_workers, options_.max_pending,
                                             options_.worker_idle_timeout);
  AcceptorOptions acceptor;
  acceptor.limits = {options_.max_header_bytes, options_.max_headers};
  acceptor.head_timeout = options_.head_timeout;
  acceptor.max_pending = options_.max_pending;
  acceptor.max_idle = options_.max_idle;
  // The connection sits in a shared_ptr so the posted task can be copied. When the pool refuses
  // the task, the client gets a 503 written without waiting and the socket is closed.
  impl_->acceptor = std::make_unique<Acceptor>(*fd, acceptor, [this](AcceptedConn conn) {
    int fd = conn.fd;
    auto shared = std::make_shared<AcceptedConn>(std::move(conn));
    if (!impl_->pool->Post([this, shared] { ServeConnection(std::move(*shared)); })) {
      WriteEarlyAnswer(fd, 503, milliseconds(0));
      ::close(fd);
    }
  });
  if (!impl_->acceptor->Start()) {
    return core::Fail(core::Error::FromErrno("eventfd", "http", errno));
  }
  return core::Ok();
}

void HttpServer::Stop() {
  // Cancelling first keeps ServeConnection from resuming connections that finish after this point.
  ctx_.Cancel();
  // Wakes streaming providers before their reads and writes start failing.
  stop_hooks_->RunAll();
  if (!impl_) return;
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stop_fd >= 0) {
    std::uint64_t one = 1;
    // The counter only needs to become nonzero. The write result is ignored, and a repeated Stop
    // only adds to it.
    [[maybe_unused]] auto n = ::write(impl_->stop_fd, &one, sizeof(one));
  }
  // httplib checks this socket to end streamed responses, so marking it here makes those responses
  // stop.
  impl_->server.MarkStopping();
  if (impl_->acceptor) impl_->acceptor->Stop();
  if (impl_->pool) impl_->pool->Shutdown();
}

}  // namespace velmdoc::net
