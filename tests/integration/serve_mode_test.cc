// Starts the real executable in browser mode with HOME in a temp folder and talks to it the way
// the front end does.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "core/files.h"
#include "core/signal.h"
#include "net/http.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/serve_line.h"
#include "support/temp_dir.h"

namespace velmdoc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test gets a temp HOME, a local httplib update server, and a running "--serve" child. The
// child's first stdout line supplies the URL, token and origin that Call and CallOK use.
class ServeModeTest : public ::testing::Test {
 protected:
  // The update server must be bound before the config is saved with its port, and the config saved
  // before the child starts, or the child would not point at this server.
  void SetUp() override {
    // An update server the started app is configured to use.
    update_.Get(
        "/api/app/velmdoc/update-manifest", [](const httplib::Request&, httplib::Response& res) {
          // The manifest offers 9.9.9, so CheckForUpdate from current version 1.2.20 is expected
          // to report an update.
          res.set_content(R"({"version":"9.9.9","notes":"big","artifacts":[{"url":"/v.bin"}]})",
                          "application/json");
        });
    // Binding first yields a free port before listening starts; listen_after_bind then blocks on
    // the thread until TearDown calls stop and join.
    update_port_ = update_.bind_to_any_port("127.0.0.1");
    update_thread_ = std::thread([this] { update_.listen_after_bind(); });

    config::Config cfg = config::DefaultConfig();
    cfg.APIBaseURL = "http://127.0.0.1:" + std::to_string(update_port_) + "/";
    ASSERT_TRUE(config::Save(cfg));

    auto env = testing::ServeEnvironment(home_.path());
    // Dropping the translate server path variable leaves the child no sidecar to find, which the
    // stderr check at the end of the test relies on.
    std::erase_if(
        env, [](const std::string& e) { return e.starts_with("VELMDOC_TRANSLATE_SERVER_PATH="); });
    proc_.emplace(platform::Command(VELMDOC_BINARY, {"--serve"}));
    proc_->options().env = env;
    proc_->options().std_out = platform::Stdio::Pipe();
    proc_->options().std_err = platform::Stdio::File(home_.Join("stderr.txt"));
    ASSERT_TRUE(proc_->Start());
    // Blocks until the child prints its first stdout line; ParseServeLine rejects anything else,
    // and the raw line appears in the failure message.
    const std::string line = testing::ReadLine(proc_->StdoutFd());
    auto address = testing::ParseServeLine(line);
    ASSERT_TRUE(address) << line;
    url_ = address->url;
    token_ = address->token;
    origin_ = address->origin;
  }

  void TearDown() override {
    // An empty Status() means the child has not exited yet; the test stops it with SIGTERM itself,
    // so Kill only matters when an assertion ended the test earlier.
    if (proc_ && !proc_->Status()) proc_->Kill();
    update_.stop();
    update_thread_.join();
  }

  // Extra headers are set after Content-Type, so each call can carry its own Authorization, Host
  // or Origin; an empty list sends no token at all.
  net::Response Call(const json& body, std::vector<std::pair<std::string, std::string>> headers) {
    net::Request req;
    req.method = "POST";
    req.url = origin_ + "/bridge/call";
    req.body = body.dump();
    req.headers.Set("Content-Type", "application/json");
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    req.timeout = 20s;
    // Direct keeps any configured proxy out of the loopback request.
    req.proxy = net::Proxy::Direct();
    auto resp = client_.Do(core::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().text();
    // On transport failure the expectation records the error and an empty Response comes back, so
    // later status checks fail instead of dereferencing nothing.
    return resp ? *resp : net::Response{};
  }

  // Sends the valid bearer token and returns the body's "result", or null when absent. Parsing
  // with exceptions off turns a non-JSON body into a discarded value rather than throwing.
  json CallOK(const std::string& method, json args = json::array()) {
    net::Response r =
        Call({{"method", method}, {"args", args}}, {{"Authorization", "Bearer " + token_}});
    EXPECT_EQ(r.status, 200) << r.body;
    json body = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(body.contains("result")) << method << ": " << r.body;
    return body.value("result", json());
  }

  testing::TempHome home_;
  httplib::Server update_;
  int update_port_ = 0;
  std::thread update_thread_;
  std::optional<platform::Process> proc_;
  net::Client client_;
  std::string url_, token_, origin_;
};

// The window toolkit is a module of its own: browser mode, asked for or chosen for want of a
// display, must not load it. A named display that does not exist is enough to tempt it.
TEST(ServeModeFootprint, BrowserModeMapsNoWindowToolkit) {
  // Each case runs its own child in its own temp home; display is one extra environment entry, or
  // none.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* display;
  };
  const Case cases[] = {
      {"--serve with a display named", {"--serve"}, "DISPLAY=:97"},
      {"no display", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    auto env = testing::ServeEnvironment(home.path());
    if (c.display) env.push_back(c.display);
    platform::Process proc(platform::Command(VELMDOC_BINARY, c.args));
    proc.options().env = env;
    proc.options().std_out = platform::Stdio::Pipe();
    ASSERT_TRUE(proc.Start());
    ASSERT_TRUE(testing::ParseServeLine(testing::ReadLine(proc.StdoutFd())));
    // /proc/<pid>/maps lists every file mapped into the child, so a toolkit library loaded at any
    // point before the serve line shows up by name.
    auto maps = core::ReadFile("/proc/" + std::to_string(proc.Pid()) + "/maps");
    ASSERT_TRUE(maps);
    for (const char* library :
         {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libgdk-3", "velmdoc-gtk"}) {
      EXPECT_EQ(maps->find(library), std::string::npos) << library;
    }
    ::kill(proc.Pid(), SIGTERM);
    ASSERT_TRUE(proc.Wait(60s));
  }
}

TEST_F(ServeModeTest, BridgeCallsEventsGuardsAndCleanShutdown) {
  std::string conn_path = home_.Join(".velmdoc/ui-connection.json");
  struct stat st {};
  ASSERT_EQ(::stat(conn_path.c_str(), &st), 0);
  // The connection file holds the token, so its mode must be exactly owner read/write; masking
  // with 0777 drops the file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json conn = json::parse(testing::ReadAll(conn_path));
  EXPECT_EQ(conn["url"], url_);
  EXPECT_EQ(conn["token"], token_);
  EXPECT_EQ(conn["pid"], proc_->Pid());

  // Events first, so the splash bootstrap's ready event cannot be missed.
  core::OneShot ready;
  std::string stream;
  auto events_ctx = core::Context::WithTimeout(core::Context::Background(), 20s);
  std::thread events([&] {
    net::Request req;
    req.url = origin_ + "/bridge/events";
    req.headers.Set("Authorization", "Bearer " + token_);
    req.proxy = net::Proxy::Direct();
    req.on_body = [&](std::string_view chunk) -> core::Status {
      stream.append(chunk);
      if (stream.find("event: velmdoc:resources-ready") != std::string::npos &&
          stream.find("\"ready\":true") != std::string::npos) {
        ready.Set();
        events_ctx.Cancel();
      }
      return core::Ok();
    };
    (void)client_.Do(events_ctx, req);
  });

  json cfg = CallOK("GetConfig");
  ASSERT_TRUE(cfg.is_object());
  EXPECT_EQ(cfg["closeToTray"], true);
  cfg["closeToTray"] = false;
  // 100 exceeds the allowed concurrency; the test expects it read back clamped to 64.
  cfg["pdfTranslatorRequestConcurrency"] = 100;
  EXPECT_TRUE(CallOK("SaveConfig", json::array({cfg})).is_null());
  // The "App." prefixed name must reach the same config as the bare name.
  json saved = CallOK("App.GetConfig");
  EXPECT_EQ(saved["closeToTray"], false);
  EXPECT_EQ(saved["pdfTranslatorRequestConcurrency"], 64);

  EXPECT_EQ(CallOK("GetAppInfo")["name"], "Velmdoc");
  EXPECT_EQ(CallOK("IsBusy"), false);
  json update = CallOK("CheckForUpdate");
  EXPECT_EQ(update["currentVersion"], "1.2.20");
  EXPECT_EQ(update["updateAvailable"], true) << update.dump();
  EXPECT_EQ(update["release"]["version"], "9.9.9");

  // On timeout the collected stream is printed to show what did arrive.
  EXPECT_TRUE(ready.WaitFor(15s)) << stream;
  events.join();

  // Guards: token, Host, Origin, unknown method.
  EXPECT_EQ(Call({{"method", "GetConfig"}, {"args", json::array()}}, {}).status, 401);
  EXPECT_EQ(
      Call({{"method", "GetConfig"}, {"args", json::array()}}, {{"Authorization", "Bearer wrong"}})
          .status,
      401);
  EXPECT_EQ(Call({{"method", "GetConfig"}, {"args", json::array()}},
                 {{"Authorization", "Bearer " + token_}, {"Host", "evil.test"}})
                .status,
            403);
  EXPECT_EQ(Call({{"method", "GetConfig"}, {"args", json::array()}},
                 {{"Authorization", "Bearer " + token_}, {"Origin", "http://evil.test"}})
                .status,
            403);
  net::Response unknown = Call({{"method", "NoSuchMethod"}, {"args", json::array()}},
                               {{"Authorization", "Bearer " + token_}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(json::parse(unknown.body),
            json({{"error", {{"code", "unknown_method"}, {"message", "unknown method"}}}}));

  // A clean SIGTERM shutdown must exit with code 0 and remove the connection file.
  ASSERT_EQ(::kill(proc_->Pid(), SIGTERM), 0);
  auto exit = proc_->Wait(30s);
  ASSERT_TRUE(exit) << exit.error().text();
  EXPECT_EQ(exit->code, 0);
  EXPECT_FALSE(core::Exists(conn_path));

  // No translate sidecar anywhere (none on PATH, none under the working folder): one line at
  // start-up says so, nothing else of the start-up suffered for it, and shutdown says its line.
  std::vector<std::string> sidecar_lines;
  std::istringstream err(testing::ReadAll(home_.Join("stderr.txt")));
  for (std::string line; std::getline(err, line);) {
    // Lines start with "YYYY/MM/DD HH:MM:SS ".
    if (auto at = line.find(" translate: "); at != std::string::npos) {
      // Taking the text after the space drops the timestamp prefix, so each line compares as a
      // fixed string.
      sidecar_lines.push_back(line.substr(at + 1));
    }
  }
  EXPECT_EQ(sidecar_lines,
            (std::vector<std::string>{
                "translate: start failed: translate service: translate server not found (binary "
                "or dev mode)",
                "translate: service stopped"}));
}

}  // namespace
}  // namespace velmdoc
