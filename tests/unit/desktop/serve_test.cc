/*
 * Runs the serve application in-process and checks what it exposes over loopback HTTP. Each test
 * builds a fixture whose options bind a small bridge registry, an embedded asset lookup and
 * startup/shutdown hooks. StartApp runs the application's loop on its own thread and reads the
 * connection record written under a temporary home. Requests go through Send to the loopback
 * origin. The tests cover the published record and stdout line, asset serving, token checks by
 * bearer or port-scoped cookie, Host and Origin checks, the event stream, page events, and the
 * three ways the loop ends: SIGTERM, Quit and closing the last window.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bridge/events.h"
#include "bridge/registry.h"
#include "core/context.h"
#include "core/signal.h"
#include "desktop/serve/serve_application.h"
#include "net/http.h"
#include "support/serve_line.h"
#include "support/temp_dir.h"

namespace velmdoc::desktop {
namespace {

using std::chrono::seconds;

// Bound for the waits and request timeouts in these tests, so a hang fails a test after 30 seconds
// instead of blocking the run.
constexpr auto kBound = seconds(30);

// std::less<> makes the map transparent, so LookupAsset can search with a string_view without
// building a std::string.
const std::map<std::string, std::string, std::less<>> kAssets = {
    {"index.html", "<html>main</html>"},
    {"splash.html", "<html>splash</html>"},
    {"assets/app.js", "console.log(1)"},
};

// Returns a view into kAssets, which lives as long as the program, or nullopt for an unknown path,
// which the ServesEmbeddedFiles cases expect to be answered with 404.
std::optional<std::string_view> LookupAsset(std::string_view path) {
  auto it = kAssets.find(path);
  if (it == kAssets.end()) return std::nullopt;
  return std::string_view(it->second);
}

// The serve application started in-process on a system-chosen port, with a test registry.
class ServeTest : public ::testing::Test {
 protected:
  // Add sums two ints, Broken always fails with a fixed error so the error answer can be checked,
  // and Echo returns its string. The hooks record which thread ran startup and keep its context,
  // so tests can check that startup ran on the loop thread and that the context is done after
  // SIGTERM.
  ServeTest() {
    registry_.Bind("App", "Add", [](int a, int b) { return a + b; });
    registry_.Bind("App", "Broken",
                   []() -> core::Status { return core::Fail(core::Error("app: broken")); });
    registry_.Bind("App", "Echo", [](const std::string& s) { return s; });
    options_.name = "Velmdoc";
    options_.assets = LookupAsset;
    options_.registry = &registry_;
    options_.events = &events_;
    options_.on_startup = [this](const core::Context& ctx) {
      startup_thread_ = std::this_thread::get_id();
      app_ctx_ = ctx;
    };
    options_.on_shutdown = [this] { shutdown_ran_.Set(); };
  }

  // Only a runner that was started and not yet joined needs stopping. The EXPECT reports a loop
  // that does not return within kBound. The join must come before members are destroyed, since the
  // thread writes run_status_ and run_returned_.
  ~ServeTest() override {
    if (runner_.joinable()) {
      app_->Quit();
      EXPECT_TRUE(run_returned_.WaitFor(kBound));
      runner_.join();
    }
  }

  // Starts Run() on its own thread and waits until the connection file is published.
  void StartApp() {
    // Port 0 lets the system pick a free port; the directory places the connection file under the
    // temporary home, where ConnectionFile looks for it.
    app_ = NewServeApplication(options_, ServeOptions{0, home_.Join(".velmdoc")});
    core::OneShot ready;
    // Tasks posted before Run() start once the loop runs, i.e. after start-up and publishing.
    app_->Dispatch([&] { ready.Set(); });
    ::testing::internal::CaptureStdout();
    runner_ = std::thread([this] {
      run_status_ = app_->Run();
      run_returned_.Set();
    });
    // Stdout capture started before Run, so once the dispatched task fires, the startup line
    // already printed is what GetCapturedStdout returns.
    ASSERT_TRUE(ready.WaitFor(kBound));
    stdout_ = ::testing::internal::GetCapturedStdout();

    // at() throws when a key is missing, so a record without port, token, pid or url fails the
    // test here.
    auto record = nlohmann::json::parse(testing::ReadAll(ConnectionFile()));
    port_ = record.at("port").get<int>();
    token_ = record.at("token").get<std::string>();
    pid_ = record.at("pid").get<int>();
    url_ = record.at("url").get<std::string>();
  }

  std::string ConnectionFile() const { return home_.Join(".velmdoc/ui-connection.json"); }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Relative paths are prefixed with Origin(). The proxy is forced direct so loopback traffic
  // never goes through an environment proxy. Redirects are not followed, so the 303 from the
  // one-time URL stays visible. A zero timeout becomes kBound. A transport failure records a test
  // failure and yields an empty Response.
  net::Response Send(net::Request req) {
    if (req.url.starts_with("/")) req.url = Origin() + req.url;
    req.proxy = net::Proxy::Direct();
    req.follow_redirects = false;
    if (req.timeout.count() == 0) req.timeout = kBound;
    auto res = client_.Do(core::Context::Background(), std::move(req));
    EXPECT_TRUE(res) << res.error().text();
    return res ? *res : net::Response{};
  }

  // bearer=false leaves the Authorization header out, so a test can add a cookie, a wrong header
  // or nothing.
  net::Request CallRequest(const std::string& body, bool bearer = true) {
    net::Request req;
    req.method = "POST";
    req.url = "/bridge/call";
    req.headers.Set("Content-Type", "application/json");
    if (bearer) req.headers.Set("Authorization", "Bearer " + token_);
    req.body = body;
    return req;
  }

  testing::TempHome home_;
  bridge::Registry registry_;
  bridge::Events events_;
  ApplicationOptions options_;
  // Declared after registry_, events_ and options_, so it is destroyed before them and its
  // pointers to registry_ and events_ stay valid for its whole life.
  std::unique_ptr<Application> app_;
  std::thread runner_;
  // Set by the runner thread after Run returns; tests wait on it to know the loop has ended.
  core::OneShot run_returned_;
  core::Status run_status_;
  core::OneShot shutdown_ran_;
  std::thread::id startup_thread_;
  core::Context app_ctx_ = core::Context::Background();
  net::Client client_;

  // Filled by StartApp from the captured line and the connection record.
  std::string stdout_;
  int port_ = 0;
  std::string token_;
  int pid_ = 0;
  std::string url_;
};

TEST_F(ServeTest, PublishesConnectionFileAndOneLine) {
  StartApp();
  EXPECT_GT(port_, 0);
  EXPECT_EQ(pid_, ::getpid());
  EXPECT_EQ(token_.size(), 43u);  // 32 bytes, URL-safe base64 without padding
  // Every character must come from the URL-safe base64 alphabet. 32 bytes are 256 bits, and at 6
  // bits per character that needs 42.67, rounded up to 43 characters.
  EXPECT_EQ(
      token_.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(url_, Origin() + "/?token=" + token_);
  EXPECT_EQ(stdout_, "velmdoc: open " + url_ + "\n");
  // The tests that start the real executable read it through this parser.
  auto address = testing::ParseServeLine(std::string_view(stdout_).substr(0, stdout_.size() - 1));
  // The parser gets the line without its trailing newline, hence size minus one.
  ASSERT_TRUE(address) << stdout_;
  EXPECT_EQ(address->url, url_);
  EXPECT_EQ(address->origin, Origin());
  EXPECT_EQ(address->port, port_);
  EXPECT_EQ(address->token, token_);

  struct stat st {};
  ASSERT_EQ(::stat(ConnectionFile().c_str(), &st), 0);
  // The file holds the token, so its permission bits must allow only the owner to read and write
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(startup_thread_, runner_.get_id());
}

TEST_F(ServeTest, ServesEmbeddedFiles) {
  StartApp();
  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* type;
  };
  // "/" is answered with index.html. The 404 cases carry no body or type, since only 200 answers
  // are compared on those.
  constexpr Case kCases[] = {
      {"/", 200, "<html>main</html>", "text/html; charset=utf-8"},
      {"/splash.html", 200, "<html>splash</html>", "text/html; charset=utf-8"},
      {"/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/missing.js", 404, nullptr, nullptr},
      {"/bridge/call", 404, nullptr, nullptr},  // GET is not the bridge
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    net::Request req;
    req.url = c.path;
    net::Response res = Send(req);
    EXPECT_EQ(res.status, c.status);
    if (c.body) {
      EXPECT_EQ(res.body, c.body);
      EXPECT_EQ(res.headers.Get("Content-Type").value_or(""), c.type);
    }
  }
}

TEST_F(ServeTest, BridgeCallsNeedTheToken) {
  StartApp();
  const std::string body = R"({"method":"Add","args":[2,3]})";
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    std::optional<std::string> cookie;
    int status;
    std::string answer;
  };
  // The cookie name carries the port, so a cookie for an instance on another port is refused, as
  // the "cookie of another port" case checks.
  const std::string cookie_name = "velmdoc_token_" + std::to_string(port_);
  // Every rejection gives 401 with the same body whatever was wrong. The prefix and lower-case
  // cases show that the whole token must match and that the scheme is case-sensitive.
  const std::vector<Case> cases = {
      {"no token", std::nullopt, std::nullopt, 401,
       R"({"error":{"code":"unauthorized","message":"unauthorized"}})"},
      {"wrong bearer", "Bearer " + std::string(token_.size(), 'A'), std::nullopt, 401,
       R"({"error":{"code":"unauthorized","message":"unauthorized"}})"},
      {"token prefix", "Bearer " + token_.substr(0, 10), std::nullopt, 401,
       R"({"error":{"code":"unauthorized","message":"unauthorized"}})"},
      {"lower-case scheme", "bearer " + token_, std::nullopt, 401,
       R"({"error":{"code":"unauthorized","message":"unauthorized"}})"},
      {"bearer", "Bearer " + token_, std::nullopt, 200, R"({"result":5})"},
      {"cookie", std::nullopt, "a=b; " + cookie_name + "=" + token_, 200, R"({"result":5})"},
      {"cookie of another port", std::nullopt, "velmdoc_token_1=" + token_, 401,
       R"({"error":{"code":"unauthorized","message":"unauthorized"}})"},
      {"token as query", std::nullopt, std::nullopt, 401,
       R"({"error":{"code":"unauthorized","message":"unauthorized"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request req = CallRequest(body, /*bearer=*/false);
    // A token in the query authorizes only the page URL (see
    // OneTimeURLSetsCookieThatAloneAuthorizes), never a bridge call.
    if (c.name == "token as query") req.url += "?token=" + token_;
    if (c.authorization) req.headers.Set("Authorization", *c.authorization);
    if (c.cookie) req.headers.Set("Cookie", *c.cookie);
    net::Response res = Send(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
  }
}

TEST_F(ServeTest, BridgeCallAnswers) {
  StartApp();
  struct Case {
    const char* body;
    int status;
    const char* answer;
  };
  // Both "App.Add" and the bare "Add" used elsewhere reach the bound method. A method that fails
  // still answers 200 with the error in the body; an unknown method gives 404, and wrong arity or
  // non-JSON gives 400.
  constexpr Case kCases[] = {
      {R"({"method":"App.Add","args":[1,2]})", 200, R"({"result":3})"},
      {R"({"method":"Broken","args":[]})", 200,
       R"({"error":{"code":"error","message":"app: broken"}})"},
      {R"({"method":"Nope","args":[]})", 404,
       R"({"error":{"code":"unknown_method","message":"unknown method"}})"},
      {R"({"method":"Add","args":[1]})", 400,
       R"({"error":{"code":"invalid_request","message":"invalid request"}})"},
      {R"(not json)", 400, R"({"error":{"code":"invalid_request","message":"invalid request"}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    net::Response res = Send(CallRequest(c.body));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
    // Success and error answers alike are JSON.
    EXPECT_EQ(res.headers.Get("Content-Type").value_or(""), "application/json; charset=utf-8");
  }
}

// GET on the one-time URL answers 303 to "/" with a cookie, and that cookie alone then authorizes
// bridge calls.
TEST_F(ServeTest, OneTimeURLSetsCookieThatAloneAuthorizes) {
  StartApp();
  net::Request open;
  open.url = url_;
  net::Response res = Send(open);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.headers.Get("Location").value_or(""), "/");
  std::string set_cookie = res.headers.Get("Set-Cookie").value_or("");
  const std::string pair = "velmdoc_token_" + std::to_string(port_) + "=" + token_;
  // The name=value pair must come first, followed by the HttpOnly, SameSite=Strict and Path
  // attributes checked below.
  ASSERT_TRUE(set_cookie.starts_with(pair + ";")) << set_cookie;
  for (const char* attr : {"; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
    EXPECT_NE(set_cookie.find(attr), std::string::npos) << attr;
  }

  net::Request call = CallRequest(R"({"method":"Echo","args":["hi"]})", /*bearer=*/false);
  call.headers.Set("Cookie", pair);
  // The page's own origin, as a browser sends on a same-origin POST.
  call.headers.Set("Origin", Origin());
  net::Response answer = Send(call);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"result":"hi"})");

  net::Request wrong;
  // A wrong token of the same length is refused with 401 and sets no cookie.
  wrong.url = "/?token=" + std::string(token_.size(), 'x');
  net::Response refused = Send(wrong);
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.headers.Has("Set-Cookie"));
}

TEST_F(ServeTest, HostAndOriginChecks) {
  StartApp();
  const std::string port = std::to_string(port_);
  struct Case {
    std::string name;
    std::string method;
    std::string host;
    std::optional<std::string> origin;
    int status;
  };
  const std::vector<Case> cases = {
      {"foreign host", "POST", "evil.invalid:" + port, std::nullopt, 403},
      {"foreign host for a page", "GET", "evil.invalid:" + port, std::nullopt, 403},
      {"loopback host on another port", "POST", "127.0.0.1:1", std::nullopt, 403},
      {"localhost host", "POST", "localhost:" + port, std::nullopt, 200},
      {"foreign origin", "POST", "127.0.0.1:" + port, "http://evil.invalid", 403},
      {"null origin", "POST", "127.0.0.1:" + port, "null", 403},
      {"other port origin", "POST", "127.0.0.1:" + port, "http://127.0.0.1:1", 403},
      {"own origin", "POST", "127.0.0.1:" + port, "http://127.0.0.1:" + port, 200},
      {"localhost origin", "POST", "127.0.0.1:" + port, "http://localhost:" + port, 200},
      {"page with foreign origin", "GET", "127.0.0.1:" + port, "http://evil.invalid", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request req = CallRequest(R"({"method":"Add","args":[1,1]})");
    // GET cases replace the bridge call with a plain page fetch carrying no credentials.
    if (c.method == "GET") {
      req = net::Request{};
      req.url = "/splash.html";
    }
    req.headers.Set("Host", c.host);
    if (c.origin) req.headers.Set("Origin", *c.origin);
    net::Response res = Send(req);
    EXPECT_EQ(res.status, c.status);
    // Every 403 carries the same JSON body.
    if (c.status == 403) {
      EXPECT_EQ(res.body, R"({"error":{"code":"forbidden","message":"forbidden"}})");
    }
  }
}

TEST_F(ServeTest, EventStreamDeliversEmittedEvents) {
  StartApp();
  net::Request unauthorized;
  unauthorized.url = "/bridge/events";
  // The event stream needs the token like the bridge calls do.
  EXPECT_EQ(Send(unauthorized).status, 401);

  core::OneShot subscribed;
  core::OneShot delivered;
  std::string received;
  // The body callback sees chunks as they arrive, so the reader can watch a stream that stays
  // open.
  std::thread reader([&] {
    net::Request req;
    req.url = Origin() + "/bridge/events";
    req.proxy = net::Proxy::Direct();
    req.timeout = kBound;
    req.headers.Set("Authorization", "Bearer " + token_);
    req.on_body = [&](std::string_view chunk) -> core::Status {
      received.append(chunk);
      // The server opens with the comment line ": ping\n\n", so the event is emitted only once the
      // subscription is known to exist.
      if (received.starts_with(": ping\n\n")) subscribed.Set();
      // Searching from offset 8 skips the 8-character ping and finds the blank line that ends the
      // next event.
      if (received.find("\n\n", 8) != std::string::npos) {
        delivered.Set();
        // A failure from on_body ends the stream early; Do's resulting error is ignored below.
        return core::Fail(core::Error("test: done"));
      }
      return core::Ok();
    };
    (void)client_.Do(core::Context::Background(), req);
    // Set again after Do returns, so a stream that ends early wakes the main thread instead of
    // letting it wait out the bound; the final comparison then fails.
    subscribed.Set();
    delivered.Set();
  });
  ASSERT_TRUE(subscribed.WaitFor(kBound));
  events_.Emit("velmdoc:resources-ready", {{"ready", true}});
  ASSERT_TRUE(delivered.WaitFor(kBound));
  reader.join();
  // Server-sent events framing: an event line, a data line holding the JSON, then a blank line.
  EXPECT_EQ(received, ": ping\n\nevent: velmdoc:resources-ready\ndata: {\"ready\":true}\n\n");
}

TEST_F(ServeTest, PageEventsReachTheirHandlers) {
  core::OneShot got;
  nlohmann::json data;
  StartApp();
  // Registered after StartApp; a POST to /bridge/emit with this name should deliver its data here.
  app_->OnPageEvent("splash:retry", [&](const nlohmann::json& d) {
    data = d;
    got.Set();
  });
  net::Request req = CallRequest(R"({"name":"splash:retry","data":{"attempt":2}})");
  req.url = "/bridge/emit";
  net::Response res = Send(req);
  EXPECT_EQ(res.status, 200);
  ASSERT_TRUE(got.WaitFor(kBound));
  EXPECT_EQ(data, nlohmann::json({{"attempt", 2}}));

  // A body without a name is refused with 400.
  req.body = R"({"data":1})";
  EXPECT_EQ(Send(req).status, 400);
}

TEST_F(ServeTest, SigtermRunsShutdownAndRemovesTheConnectionFile) {
  StartApp();
  ASSERT_TRUE(testing::ReadAll(ConnectionFile()).size() > 0);
  // The signal goes to this process; Run handles it and returns an ok status instead of the
  // process dying.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(run_returned_.WaitFor(kBound));
  runner_.join();
  EXPECT_TRUE(run_status_);
  EXPECT_TRUE(shutdown_ran_.IsSet());
  // The context handed to on_startup is cancelled as part of shutdown.
  EXPECT_TRUE(app_ctx_.IsDone());
  EXPECT_EQ(::access(ConnectionFile().c_str(), F_OK), -1);
  // The server is gone with it.
  net::Request after;
  after.url = Origin() + "/";
  after.timeout = kBound;
  after.proxy = net::Proxy::Direct();
  // The connection fails because the listener is closed.
  EXPECT_FALSE(client_.Do(core::Context::Background(), after));
}

TEST_F(ServeTest, QuitAsksShouldQuitAndDispatchRunsOnTheLoop) {
  std::atomic<bool> allow{false};
  std::atomic<int> asked{0};
  // Counts each call and refuses until allow is set.
  options_.should_quit = [&] {
    ++asked;
    return allow.load();
  };
  StartApp();

  app_->Quit();
  // Checked right after Quit returns, so the hook has already run by then.
  EXPECT_EQ(asked.load(), 1);
  core::OneShot dispatched;
  std::thread::id dispatch_thread;
  app_->Dispatch([&] {
    dispatch_thread = std::this_thread::get_id();
    dispatched.Set();
  });
  ASSERT_TRUE(dispatched.WaitFor(kBound));  // still running after the refused quit
  EXPECT_EQ(dispatch_thread, runner_.get_id());

  allow = true;
  app_->Quit();
  ASSERT_TRUE(run_returned_.WaitFor(kBound));
  runner_.join();
  EXPECT_TRUE(shutdown_ran_.IsSet());
}

// Run ends only when no window is left open, and a closing hook can keep one open.
TEST_F(ServeTest, ClosingTheLastWindowEndsTheApplication) {
  std::shared_ptr<Window> main;
  std::shared_ptr<Window> splash;
  StartApp();
  WindowOptions main_options;
  main_options.name = "main";
  main_options.hidden = true;
  main = app_->NewWindow(main_options);
  WindowOptions splash_options;
  splash_options.name = "splash";
  splash = app_->NewWindow(splash_options);
  EXPECT_FALSE(main->IsVisible());
  EXPECT_TRUE(splash->IsVisible());
  main->Show();
  EXPECT_TRUE(main->IsVisible());

  bool keep_open = true;
  // Returning true from the hook cancels the close.
  main->OnClosing([&] { return keep_open; });
  splash->Close();
  main->Close();  // cancelled by its hook
  core::OneShot settled;
  // Tasks run on the loop in order, so once this one runs, the earlier close requests have been
  // handled.
  app_->Dispatch([&] { settled.Set(); });
  ASSERT_TRUE(settled.WaitFor(kBound));
  EXPECT_FALSE(splash->IsVisible());
  EXPECT_TRUE(main->IsVisible());
  EXPECT_FALSE(run_returned_.IsSet());

  // keep_open is changed on the loop thread, where the hook reads it, so the write does not race
  // the hook.
  app_->Dispatch([&] { keep_open = false; });
  main->Close();
  // With splash already closed and main now closing, no window remains, so Run returns.
  ASSERT_TRUE(run_returned_.WaitFor(kBound));
  runner_.join();
  EXPECT_FALSE(main->IsVisible());
  EXPECT_TRUE(shutdown_ran_.IsSet());
}

// Without Run, dialogs in serve mode answer at once as cancelled: no files, and kNo for a
// question.
TEST_F(ServeTest, DialogsAnswerAsCancelled) {
  app_ = NewServeApplication(options_, ServeOptions{0, home_.Join(".velmdoc")});
  OpenDialogOptions open;
  open.title = "t";
  open.multiple = true;
  EXPECT_TRUE(app_->dialogs().OpenFiles(open).empty());
  QuestionOptions question;
  question.title = "t";
  question.message = "m";
  EXPECT_EQ(app_->dialogs().Question(question), Answer::kNo);
}

}  // namespace
}  // namespace velmdoc::desktop
