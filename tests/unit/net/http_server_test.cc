/*
 * Tests HttpServer end to end: routing with parameters, middleware and per-route guards, body and
 * head limits, keep-alive and pipelining, streamed bodies and multipart parts, long-lived streams,
 * and shutdown. Each test assigns setup_ to register its routes. Start then builds the server from
 * ServerOptions with a log sink that collects lines under log_mu_, runs setup_, and starts the
 * server. Send turns a path into a loopback URL, forces a direct proxy and, unless one was given,
 * a kBound timeout. When the request fails, Send records the failure and returns an empty
 * Response. Requests that Client cannot form go through testing::Exchange and RawConn as raw
 * bytes.
 */
#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/crypto.h"
#include "core/signal.h"
#include "net/http.h"
#include "support/raw_http.h"

namespace velmdoc::net {
namespace {

using std::chrono::seconds;

// Upper bound for every wait in these tests; it is reached only when something hangs.
constexpr auto kBound = seconds(30);

// Deterministic bytes that are not one repeated pattern.
std::string Payload(std::size_t size) {
  // A 32-bit xorshift with shifts 13, 17 and 5. Each byte is the low eight bits of the state, so a
  // dropped or misplaced chunk changes the hash.
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    // Replaces any log the caller set so every test can inspect what the server logged. The vector
    // is locked because the sink may be called on server threads.
    options.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    server_ = std::make_unique<HttpServer>(std::move(options));
    // setup_ runs after construction and before Start, so routes are in place before any
    // connection arrives.
    setup_(*server_);
    ASSERT_TRUE(server_->Start());
    // port() must give the bound port, which Url and the raw-socket tests depend on.
    ASSERT_GT(server_->port(), 0);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  Response Send(Request req) {
    req.url = Url(req.url);
    req.proxy = Proxy::Direct();
    // A zero timeout means the caller gave none, and kBound keeps a hung server from stalling the
    // test.
    if (req.timeout.count() == 0) req.timeout = kBound;
    auto res = client_.Do(core::Context::Background(), std::move(req));
    EXPECT_TRUE(res) << res.error().text();
    // A failure was already reported by EXPECT_TRUE. The empty Response lets the test continue and
    // fail on its own checks.
    return res ? *res : Response{};
  }
  Response Get(const std::string& path) {
    Request req;
    req.url = path;
    return Send(std::move(req));
  }

  std::vector<std::string> Logged() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Registers nothing by default, so a test that never sets setup_ gets a server with no routes.
  std::function<void(HttpServer&)> setup_ = [](HttpServer&) {};
  std::unique_ptr<HttpServer> server_;
  Client client_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(HttpServerTest, RoutesByMethodAndPatternWithParameters) {
  setup_ = [](HttpServer& s) {
    auto echo = [](std::string tag) {
      // Param and Query return an empty string for names the route or URL lacks, as the expected
      // bodies show.
      return [tag](const ServerRequest& req, ServerResponse& res) {
        res.SetBody(tag + " id=" + req.Param("id") + " kind=" + req.Param("kind") +
                        " rest=" + req.Param("rest") + " q=" + req.Query("q"),
                    "text/plain");
      };
    };
    s.Handle("GET", "/jobs", echo("list"));
    s.Handle("GET", "/jobs/{id}", echo("get"));
    s.Handle("DELETE", "/jobs/{id}", echo("delete"));
    s.Handle("GET", "/jobs/{id}/files/{kind}", echo("file"));
    s.Handle("GET", "/static/{rest...}", echo("static"));
    s.Handle("GET", "/v1.0/x", echo("dotted"));
  };
  Start();

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // The query value arrives percent-decoded, and {rest...} takes all remaining segments with their
  // slashes. A path with an extra segment matches no route. A known path with the wrong method is
  // answered 404.
  constexpr Case kCases[] = {
      {"GET", "/jobs", 200, "list id= kind= rest= q="},
      {"GET", "/jobs/j-1?q=a%20b", 200, "get id=j-1 kind= rest= q=a b"},
      {"DELETE", "/jobs/j-2", 200, "delete id=j-2 kind= rest= q="},
      {"GET", "/jobs/j-3/files/bilingual", 200, "file id=j-3 kind=bilingual rest= q="},
      {"GET", "/static/a/b/c.js", 200, "static id= kind= rest=a/b/c.js q="},
      {"GET", "/v1.0/x", 200, "dotted id= kind= rest= q="},
      {"GET", "/v1a0/x", 404, nullptr},  // "." in a pattern is literal
      {"GET", "/jobs/j-1/extra", 404, nullptr},
      {"POST", "/jobs/j-1", 404, nullptr},
      {"GET", "/nothing", 404, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request req;
    req.method = c.method;
    req.url = c.path;
    Response res = Send(std::move(req));
    EXPECT_EQ(res.status, c.status);
    if (c.body) {
      EXPECT_EQ(res.body, c.body);
    }
  }
}

TEST_F(HttpServerTest, MiddlewareAndGuardsAnswerEarly) {
  std::atomic<int> handled{0};
  std::vector<std::string> order;
  std::mutex order_mu;
  setup_ = [&](HttpServer& s) {
    auto note = [&](std::string what) {
      std::lock_guard lock(order_mu);
      order.push_back(std::move(what));
    };
    // Server-wide middleware runs in the order added. kAnswered ends the request with the response
    // as set, and kNext passes it on.
    s.Use([note](const ServerRequest& req, ServerResponse& res) {
      note("first");
      if (req.Header("X-Key") != "k") {
        res.SetJSON(401, {{"error", "unauthorized"}});
        return Verdict::kAnswered;
      }
      return Verdict::kNext;
    });
    s.Use([note](const ServerRequest&, ServerResponse&) {
      note("second");
      return Verdict::kNext;
    });
    // A route guard that always answers 503, so the guarded handler never runs. It can read the
    // route's id parameter because it runs after matching.
    Middleware not_ready = [note](const ServerRequest& req, ServerResponse& res) {
      note("guard " + req.Param("id"));
      res.SetJSON(503, {{"error", "not ready"}});
      return Verdict::kAnswered;
    };
    s.Handle("GET", "/open", [&](const ServerRequest&, ServerResponse& res) {
      ++handled;
      res.SetBody("ok", "text/plain");
    });
    s.Handle("GET", "/guarded/{id}", [&](const ServerRequest&, ServerResponse&) { ++handled; },
             {not_ready});
  };
  Start();

  // Server-wide middleware runs before routing, so unknown paths are refused as well.
  for (const char* path : {"/open", "/nothing"}) {
    SCOPED_TRACE(path);
    Response res = Get(path);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, R"({"error":"unauthorized"})");
  }
  // Both 401s stopped at the first middleware, so no handler ran.
  EXPECT_EQ(handled.load(), 0);

  Request ok;
  ok.url = "/open";
  ok.headers.Set("X-Key", "k");
  EXPECT_EQ(Send(ok).body, "ok");

  Request guarded;
  guarded.url = "/guarded/7";
  guarded.headers.Set("X-Key", "k");
  Response res = Send(guarded);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(handled.load(), 1);

  std::lock_guard lock(order_mu);
  // The two refused requests log only first, the keyed /open logs first and second, and the
  // guarded one logs first, second and then the guard with id 7: seven entries in all.
  EXPECT_EQ(order, (std::vector<std::string>{"first", "first", "first", "second", "first", "second",
                                             "guard 7"}));
}

TEST_F(HttpServerTest, HandlerExceptionBecomesA500AndIsLogged) {
  setup_ = [](HttpServer& s) {
    s.Handle("GET", "/boom", [](const ServerRequest&, ServerResponse& res) {
      res.SetBody("partial", "text/plain");
      throw std::runtime_error("kaput");
    });
    s.Handle("GET", "/fine",
             [](const ServerRequest&, ServerResponse& res) { res.SetBody("fine", "text/plain"); });
  };
  Start();

  // The body set before the throw is discarded, and the client gets the fixed JSON error with
  // status 500.
  Response res = Get("/boom");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"internal server error"})");
  // One failing handler does not affect later requests.
  EXPECT_EQ(Get("/fine").body, "fine");

  auto lines = Logged();
  ASSERT_EQ(lines.size(), 1u);
  // Exactly one line, naming the method, the path and the exception message; the successful /fine
  // request logs nothing.
  EXPECT_EQ(lines[0], "http: handler failed: GET /boom: kaput");
}

TEST_F(HttpServerTest, BufferedBodyIsLimited) {
  setup_ = [](HttpServer& s) {
    s.Handle("POST", "/echo", [](const ServerRequest& req, ServerResponse& res) {
      res.SetBody(req.body(), "application/octet-stream");
    });
  };
  ServerOptions options;
  // The cap is inclusive: a 1024-byte body is echoed back, and 1025 bytes get 413.
  options.max_body_bytes = 1024;
  Start(options);

  Request small;
  small.method = "POST";
  small.url = "/echo";
  small.body = Payload(1024);
  Response res = Send(small);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, small.body);

  Request big = small;
  big.body = Payload(1025);
  EXPECT_EQ(Send(big).status, 413);
}

std::string Chunked(std::size_t total, std::size_t chunk) {
  std::string out;
  for (std::size_t sent = 0; sent < total; sent += chunk) {
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", chunk);
    out += size + std::string(chunk, 'x') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Every refusal here is decided from the head: the requests that announce a body never send
// it, and the server waits for bodies far longer than the test does, so an answer proves the
// body was not awaited.
TEST_F(HttpServerTest, HeadLimitsAndRefusalsAreAnsweredBeforeTheBody) {
  std::atomic<std::size_t> private_bytes{0};
  std::atomic<std::size_t> open_bytes{0};
  setup_ = [&](HttpServer& s) {
    // Refuses /private paths without the key before any handler can read their body.
    s.Use([](const ServerRequest& req, ServerResponse& res) {
      if (!req.path().starts_with("/private") || req.Header("X-Key") == "k") return Verdict::kNext;
      res.SetJSON(401, {{"error", "unauthorized"}});
      return Verdict::kAnswered;
    });
    auto counting = [](std::atomic<std::size_t>& bytes) {
      // Counts body bytes as they arrive and answers 200 or 400 depending on whether ReadBody
      // succeeded. The counters show afterwards whether any body was read.
      return [&bytes](const ServerRequest& req, ServerResponse& res) {
        auto read = req.ReadBody([&](std::string_view chunk) {
          bytes += chunk.size();
          return true;
        });
        res.SetJSON(read ? 200 : 400, {{"read", read.has_value()}});
      };
    };
    s.HandleStreamedBody("POST", "/private/upload", counting(private_bytes));
    s.HandleStreamedBody("POST", "/open/upload", counting(open_bytes));
    Middleware key = [](const ServerRequest& req, ServerResponse& res) {
      if (req.Header("X-Key") == "k") return Verdict::kNext;
      res.SetJSON(401, {{"error", "unauthorized"}});
      return Verdict::kAnswered;
    };
    s.Handle("POST", "/guarded",
             [](const ServerRequest&, ServerResponse& res) { res.SetBody("in", "text/plain"); },
             {key});
  };
  ServerOptions options;
  // A 64 KiB body cap: the declared 1,000,000 bytes and the 256 KiB chunked body both exceed it.
  options.max_body_bytes = 64 << 10;
  options.read_timeout = std::chrono::minutes(5);
  Start(options);

  std::string many_headers = "GET /x HTTP/1.1\r\nHost: a\r\n";
  // Ten thousand short headers test the head as a whole, while the next case tests a single
  // 40,000-byte header line.
  for (int i = 0; i < 10000; ++i) many_headers += "X-N" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";
  auto head = [](std::string path, std::string headers) {
    return "POST " + path + " HTTP/1.1\r\nHost: a\r\n" + headers + "\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Content-Length together with chunked, and any coding other than chunked, are refused with 400
  // from the head alone. The last case is the only one that sends its body, and it must be cut off
  // with 413 once past the cap.
  const Case cases[] = {
      {"10,000 headers", many_headers, 431},
      {"one huge header", "GET /x HTTP/1.1\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n", 431},
      {"declared body over the cap", head("/open/upload", "Content-Length: 1000000\r\n"), 413},
      {"middleware refuses an announced body", head("/private/upload", "Content-Length: 900\r\n"),
       401},
      {"route guard refuses an announced body", head("/guarded", "Content-Length: 900\r\n"), 401},
      {"middleware refuses a chunked body",
       head("/private/upload", "Transfer-Encoding: chunked\r\n"), 401},
      {"length and chunked together",
       head("/open/upload", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"unknown transfer coding", head("/open/upload", "Transfer-Encoding: gzip\r\n"), 400},
      {"chunked body over the cap",
       head("/open/upload", "Transfer-Encoding: chunked\r\n") + Chunked(256 << 10, 8 << 10), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh raw exchange, since Client would not produce these malformed or
    // incomplete requests.
    std::string answer = testing::Exchange(server_->port(), c.request, kBound);
    EXPECT_EQ(testing::StatusOf(answer), c.status) << answer.substr(0, 200);
  }
  // The private handler never ran, so nothing was counted for it.
  EXPECT_EQ(private_bytes.load(), 0u);
  // The open handler may have read part of the chunked body before the cap cut it off, so up to
  // twice the 64 KiB cap is allowed.
  EXPECT_LE(open_bytes.load(), std::size_t{(64 << 10) + (64 << 10)});
  // The server is still fine for an honest client.
  std::string ok = testing::Exchange(
      server_->port(), head("/open/upload", "Content-Length: 5\r\n") + "hello", kBound);
  EXPECT_EQ(testing::StatusOf(ok), 200);
}

TEST_F(HttpServerTest, SlowHeadsHoldNoWorkerAndEndAtTheirDeadline) {
  setup_ = [](HttpServer& s) {
    s.Handle("GET", "/fine",
             [](const ServerRequest&, ServerResponse& res) { res.SetBody("fine", "text/plain"); });
  };
  ServerOptions options;
  // Two workers and eight connections whose heads never end with a blank line. If an unfinished
  // head held a worker, the Get below could not be served.
  options.max_workers = 2;
  options.head_timeout = std::chrono::minutes(5);
  Start(options);
  std::vector<std::unique_ptr<testing::RawConn>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<testing::RawConn>(server_->port()));
    ASSERT_TRUE(slow.back()->ok());
    ASSERT_TRUE(slow.back()->Send("GET /fine HTTP/1.1\r\nHost: a\r\n"));
  }
  EXPECT_EQ(Get("/fine").body, "fine");

  server_.reset();
  // A new server with a 200 ms head deadline, so an unfinished head now ends with 408.
  options.head_timeout = std::chrono::milliseconds(200);
  Start(options);
  testing::RawConn late(server_->port());
  ASSERT_TRUE(late.Send("GET /fine HTTP/1.1\r\n"));
  EXPECT_EQ(testing::StatusOf(late.ReadAll(kBound)), 408);
}

TEST_F(HttpServerTest, KeepAliveConnectionCarriesRequestsOneAfterAnotherAndPipelined) {
  setup_ = [](HttpServer& s) {
    s.Handle("GET", "/n/{n}", [](const ServerRequest& req, ServerResponse& res) {
      res.SetBody("n=" + req.Param("n"), "text/plain");
    });
    s.Handle("POST", "/echo", [](const ServerRequest& req, ServerResponse& res) {
      res.SetBody(req.body(), "text/plain");
    });
  };
  Start();
  auto get = [](int n) { return "GET /n/" + std::to_string(n) + " HTTP/1.1\r\nHost: a\r\n\r\n"; };
  testing::RawConn conn(server_->port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send(get(1)));
  std::string first = conn.ReadResponse(kBound);
  EXPECT_EQ(testing::StatusOf(first), 200);
  EXPECT_TRUE(first.ends_with("n=1")) << first;
  // The same connection, a request with a body, then two requests sent at once.
  ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_TRUE(conn.ReadResponse(kBound).ends_with("hello"));
  // Two pipelined requests in one write. Their answers may arrive in one read or two, so a second
  // read is taken when the first did not end with n=3.
  ASSERT_TRUE(conn.Send(get(2) + get(3)));
  std::string both = conn.ReadResponse(kBound);
  if (!both.ends_with("n=3")) both += conn.ReadResponse(kBound);
  EXPECT_NE(both.find("n=2"), std::string::npos) << both;
  EXPECT_TRUE(both.ends_with("n=3")) << both;
  // A client that asks for it gets the connection closed after the answer.
  ASSERT_TRUE(conn.Send("GET /n/4 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::string last = conn.ReadAll(kBound);
  EXPECT_TRUE(last.ends_with("n=4")) << last;
}

TEST_F(HttpServerTest, UnreadBodyEndsTheConnectionInsteadOfBeingReadAsARequest) {
  setup_ = [](HttpServer& s) {
    // Answers /closed with 401 before the handler, so its announced body is never read.
    s.Use([](const ServerRequest& req, ServerResponse& res) {
      if (req.path() != "/closed") return Verdict::kNext;
      res.SetStatus(401);
      res.SetBody("no", "text/plain");
      return Verdict::kAnswered;
    });
    s.Handle("POST", "/closed", [](const ServerRequest&, ServerResponse&) {});
    s.Handle("GET", "/smuggled", [](const ServerRequest&, ServerResponse& res) {
      res.SetBody("smuggled", "text/plain");
    });
  };
  Start();
  testing::RawConn conn(server_->port());
  std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  // The POST body is itself a complete GET request, and Content-Length covers it exactly. A server
  // that skipped the unread body but kept the connection would answer /smuggled next.
  ASSERT_TRUE(conn.Send("POST /closed HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                        std::to_string(hidden.size()) + "\r\n\r\n" + hidden));
  std::string answer = conn.ReadAll(kBound);
  EXPECT_EQ(testing::StatusOf(answer), 401);
  // The word smuggled must not appear anywhere in what the connection returned.
  EXPECT_EQ(answer.find("smuggled"), std::string::npos) << answer;
}

TEST_F(HttpServerTest, IdleKeepAliveConnectionsHoldNoWorkerAndAreBounded) {
  setup_ = [](HttpServer& s) {
    s.Handle("GET", "/fine",
             [](const ServerRequest&, ServerResponse& res) { res.SetBody("fine", "text/plain"); });
  };
  ServerOptions options;
  options.max_workers = 2;
  // At most four idle kept-alive connections are kept; with eight idle, the oldest four are
  // closed.
  options.max_idle = 4;
  options.head_timeout = std::chrono::minutes(5);
  Start(options);
  std::vector<std::unique_ptr<testing::RawConn>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<testing::RawConn>(server_->port()));
    ASSERT_TRUE(idle.back()->Send("GET /fine HTTP/1.1\r\nHost: a\r\n\r\n"));
    ASSERT_TRUE(idle.back()->ReadResponse(kBound).ends_with("fine"));
  }
  // Eight connections idle, two workers: others are still answered.
  EXPECT_EQ(Get("/fine").body, "fine");
  // Only the newest four were kept; the oldest were closed.
  EXPECT_EQ(idle.front()->ReadAll(kBound), "");
  // The newest connection is still open and serves a further request.
  ASSERT_TRUE(idle.back()->Send("GET /fine HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(idle.back()->ReadResponse(kBound).ends_with("fine"));
}

TEST_F(HttpServerTest, StreamedBodyArrivesInChunksWithoutBuffering) {
  // 6 MiB, large enough to show whether chunks stay under 1 MiB and whether body() stays empty on
  // a streamed route.
  const std::string payload = Payload(6 << 20);
  struct Seen {
    std::size_t bytes = 0;
    std::size_t largest_chunk = 0;
    bool body_buffered = false;
    std::string sha;
  };
  Seen seen;
  setup_ = [&](HttpServer& s) {
    s.HandleStreamedBody("POST", "/upload", [&](const ServerRequest& req, ServerResponse& res) {
      // On a streamed route the body is not read ahead, so body() must be empty before ReadBody.
      seen.body_buffered = !req.body().empty();
      std::string all;
      auto status = req.ReadBody([&](std::string_view chunk) {
        seen.bytes += chunk.size();
        seen.largest_chunk = std::max(seen.largest_chunk, chunk.size());
        all.append(chunk);
        return true;
      });
      seen.sha = core::Sha256Hex(all);
      res.SetStatus(status ? 200 : 400);
    });
  };
  Start();

  Request req;
  req.method = "POST";
  req.url = "/upload";
  req.headers.Set("Content-Type", "application/octet-stream");
  req.body = payload;
  EXPECT_EQ(Send(req).status, 200);
  EXPECT_FALSE(seen.body_buffered);
  EXPECT_EQ(seen.bytes, payload.size());
  // Every chunk stays below 1 MiB, showing the 6 MiB body was handed over in pieces.
  EXPECT_LT(seen.largest_chunk, std::size_t{1} << 20);
  EXPECT_EQ(seen.sha, core::Sha256Hex(payload));
}

TEST_F(HttpServerTest, StreamedMultipartHandsOverPartsAsTheyArrive) {
  const std::string file = Payload(3 << 20);
  struct Part {
    std::string name, filename, content_type;
    std::size_t bytes = 0;
    std::string sha;
  };
  std::vector<Part> parts;
  std::string file_bytes;
  setup_ = [&](HttpServer& s) {
    s.HandleStreamedBody("POST", "/jobs", [&](const ServerRequest& req, ServerResponse& res) {
      // The first callback runs at each part's head and the second for each content chunk of the
      // current part. Hashing the previous part's bytes when a new head arrives, and once more at
      // the end, gives one hash per part.
      auto status = req.ReadMultipart(
          [&](const MultipartPart& p) {
            if (!parts.empty()) parts.back().sha = core::Sha256Hex(file_bytes);
            file_bytes.clear();
            parts.push_back(Part{p.name, p.filename, p.content_type, 0, ""});
            return true;
          },
          [&](std::string_view chunk) {
            parts.back().bytes += chunk.size();
            file_bytes.append(chunk);
            return true;
          });
      if (!parts.empty()) parts.back().sha = core::Sha256Hex(file_bytes);
      res.SetStatus(status ? 200 : 400);
    });
  };
  Start();

  const std::string boundary = "----velmdoc-test-boundary";
  std::string body;
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"sourceLanguage\"\r\n\r\n";
  body += "en\r\n";
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"paper.pdf\"\r\n";
  body += "Content-Type: application/pdf\r\n\r\n";
  // The CR LF after the content belongs to the following boundary line, so the file part's bytes
  // are exactly file, and the first part's are the two bytes of en.
  body += file + "\r\n";
  body += "--" + boundary + "--\r\n";

  Request req;
  req.method = "POST";
  req.url = "/jobs";
  req.headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.body = body;
  EXPECT_EQ(Send(req).status, 200);

  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "sourceLanguage");
  EXPECT_EQ(parts[0].bytes, 2u);
  EXPECT_EQ(parts[0].sha, core::Sha256Hex("en"));
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "paper.pdf");
  EXPECT_EQ(parts[1].content_type, "application/pdf");
  EXPECT_EQ(parts[1].bytes, file.size());
  EXPECT_EQ(parts[1].sha, core::Sha256Hex(file));

  // A body that is not multipart is refused by ReadMultipart.
  parts.clear();
  Request plain;
  plain.method = "POST";
  plain.url = "/jobs";
  plain.headers.Set("Content-Type", "text/plain");
  plain.body = "hello";
  // ReadMultipart fails on a text/plain body, so the handler answers 400.
  EXPECT_EQ(Send(plain).status, 400);
}

// A stream handler that sends "hello\n" and then waits for the server to stop.
void StreamUntilStop(const ServerRequest&, ServerResponse& res) {
  // The flag is shared so the OnStop callback keeps it alive. The writer waits up to five minutes
  // for Stop and then writes bye, so a client receiving both lines shows that Stop let the stream
  // make its last write.
  res.Stream("text/event-stream", [](StreamWriter& w) {
    auto stopped = std::make_shared<core::OneShot>();
    w.OnStop([stopped] { stopped->Set(); });
    // A failed first write means the client is gone, and nothing more is sent.
    if (!w.Write("hello\n")) return;
    stopped->WaitFor(std::chrono::minutes(5));
    w.Write("bye\n");
  });
}

// Opens a stream in a thread; `opened` is set once the first bytes arrived.
struct StreamClient {
  // Set on every received chunk; only the first Set matters to the tests.
  core::OneShot opened;
  core::OneShot finished;
  std::string received;
  std::thread thread;

  void Open(const Client& client, const std::string& url) {
    // Captures client by reference, so the Client must outlive the thread; the destructor joins
    // it.
    thread = std::thread([this, &client, url] {
      Request req;
      req.url = url;
      req.proxy = Proxy::Direct();
      req.timeout = std::chrono::minutes(2);
      req.on_body = [this](std::string_view chunk) {
        received.append(chunk);
        opened.Set();
        return core::Ok();
      };
      (void)client.Do(core::Context::Background(), req);
      // Set whether Do succeeded or failed, marking only that it returned.
      finished.Set();
    });
  }
  // Joins if the test did not, so the thread never outlives the fields it writes.
  ~StreamClient() {
    if (thread.joinable()) thread.join();
  }
};

TEST_F(HttpServerTest, StopEndsOpenStreams) {
  setup_ = [](HttpServer& s) { s.Handle("GET", "/stream", StreamUntilStop); };
  Start();

  StreamClient stream;
  stream.Open(client_, Url("/stream"));
  ASSERT_TRUE(stream.opened.WaitFor(kBound));
  EXPECT_FALSE(stream.finished.IsSet());

  // Stop must wake the stream through OnStop, let it write bye, and end the response so the
  // client's Do returns.
  server_->Stop();
  EXPECT_TRUE(stream.finished.WaitFor(kBound));
  stream.thread.join();
  EXPECT_EQ(stream.received, "hello\nbye\n");
}

TEST_F(HttpServerTest, WriteReportsAClientThatWentAway) {
  core::OneShot write_failed;
  setup_ = [&](HttpServer& s) {
    s.Handle("GET", "/firehose", [&](const ServerRequest&, ServerResponse& res) {
      res.Stream("text/plain", [&](StreamWriter& w) {
        const std::string line(1024, 'x');
        // Writes 1 KiB lines until the context ends or a write fails; the failing write is what
        // the test waits for.
        while (!w.context().IsDone()) {
          if (!w.Write(line)) {
            write_failed.Set();
            return;
          }
        }
      });
    });
  };
  Start();

  Request req;
  req.url = Url("/firehose");
  req.proxy = Proxy::Direct();
  req.timeout = kBound;
  // Failing on the first chunk makes the client give up on the transfer, after which a server
  // write must fail.
  req.on_body = [](std::string_view) -> core::Status {
    return core::Fail(core::Error("test: enough"));
  };
  EXPECT_FALSE(client_.Do(core::Context::Background(), req));
  EXPECT_TRUE(write_failed.WaitFor(kBound));
}

TEST_F(HttpServerTest, OrdinaryRequestsAnswerWhile64StreamsAreOpen) {
  setup_ = [](HttpServer& s) {
    s.Handle("GET", "/events", StreamUntilStop);
    s.Handle("GET", "/plain",
             [](const ServerRequest&, ServerResponse& res) { res.SetBody("plain", "text/plain"); });
  };
  Start();

  // Each of the 64 streams keeps its handler open until Stop, and plain requests must still be
  // answered meanwhile.
  constexpr int kStreams = 64;
  std::vector<std::unique_ptr<StreamClient>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<StreamClient>());
    streams.back()->Open(client_, Url("/events"));
  }
  for (auto& s : streams) ASSERT_TRUE(s->opened.WaitFor(kBound));

  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/plain").body, "plain");
  // None of the streams ended while the plain requests were served.
  for (auto& s : streams) EXPECT_FALSE(s->finished.IsSet());

  server_->Stop();
  for (auto& s : streams) EXPECT_TRUE(s->finished.WaitFor(kBound));
}

TEST(HttpServerLifecycleTest, BusyPortIsAnErrorAndStopIsIdempotent) {
  HttpServer first;
  ASSERT_TRUE(first.Start());

  ServerOptions options;
  options.port = first.port();
  HttpServer second(options);
  auto started = second.Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().text().find("127.0.0.1:" + std::to_string(first.port())),
            std::string::npos)
      << started.error().text();

  // A second Stop, and Stop on a server that never started, must both return without failing.
  first.Stop();
  first.Stop();
  HttpServer never_started;
  never_started.Stop();
}

}  // namespace
}  // namespace velmdoc::net
