// The agent local API over real loopback HTTP: who is let in, what every route answers, and how
// the configuration switches it on, off and to another port.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "agentapi/local_api.h"
#include "agentapi/server.h"
#include "support/fixtures.h"

namespace velmdoc::agentapi {
namespace {

using nlohmann::json;

// 48 characters, the same length NewToken produces.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Records what reaches the application and answers as told.
class RecordingBackend : public Backend {
 public:
  // The returned count becomes the "added" field of the /files answer.
  int AddFiles(const std::vector<std::string>& paths, const std::string& group) override {
    std::lock_guard lock(mu);
    added_paths = paths;
    added_group = group;
    return static_cast<int>(paths.size());
  }
  // The JSON is passed through unchanged; unlike the error bodies it has no trailing newline.
  core::Result<std::string> GetTasksJSON() override {
    if (!tasks_error.empty()) return core::Fail(core::Error(tasks_error));
    return std::string(R"([{"id":"t1"}])");
  }
  // The three arguments are joined with | so one string comparison checks them all.
  core::Status StartConversion(const std::string& dir, bool preserve,
                               const std::string& group) override {
    std::lock_guard lock(mu);
    convert_args = dir + "|" + (preserve ? "1" : "0") + "|" + group;
    return core::Ok();
  }
  // Guards the recorded fields, since handlers run on server threads. tasks_error is only set
  // before a request is sent.
  std::mutex mu;
  std::vector<std::string> added_paths;
  std::string added_group;
  std::string convert_args;
  std::string tasks_error;
};

struct Answer {
  int status = 0;  // 0: no connection
  std::string body;
  std::string content_type;
};

// Builds a raw request so a test can send any method or header, Host included. A status of 0 means
// no answer, which the tests use to prove a port is closed.
Answer Send(int port, const std::string& method, const std::string& path, httplib::Headers headers,
            const std::string& body = "") {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = std::move(headers);
  req.body = body;
  if (!body.empty()) req.set_header("Content-Type", "application/json");
  auto res = client.send(req);
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Content-Type")};
}

httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

TEST(AgentApiTest, NewTokenIs48LowerHexDigitsAndFresh) {
  auto a = NewToken();
  auto b = NewToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 48u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// Loopback is decided from the address text: any 127.x.y.z, ::1, and IPv4-mapped loopback. Names
// such as localhost and the empty string are refused.
TEST(AgentApiTest, OnlyLoopbackPeersCount) {
  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},        {"127.8.9.10", true}, {"::1", true},
               {"::ffff:127.0.0.1", true}, {"10.0.0.5", false},  {"192.168.1.2", false},
               {"::ffff:10.0.0.5", false}, {"fe80::1", false},   {"", false},
               {"localhost", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(IsLoopbackAddress(c.addr), c.loopback);
  }
}

class AgentApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = server_.Start();
    ASSERT_TRUE(port);
    port_ = *port;
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
  // The token is given with surrounding whitespace, but clients send the bare kToken; the server
  // compares against the trimmed value.
  Server server_{backend_, std::string("  ") + kToken + "\n"};
  int port_ = 0;
};

// When an Authorization header is present, it alone decides, even if X-Velmdoc-Token is right.
// Only the Bearer scheme counts. Host must be a loopback name with this server's port, and an
// Origin, if sent, must be the server's own. A wrong Host or Origin gives 403 even with the right
// token.
TEST_F(AgentApiServerTest, RefusesEveryoneWithoutTheRightTokenHostAndOrigin) {
  const std::string p = std::to_string(port_);
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 401},
      {"wrong bearer", Bearer("f" + std::string(kToken).substr(1)), 401},
      {"short bearer", Bearer("0123"), 401},
      {"wrong bearer beats a right header",
       {{"Authorization", "Bearer nope"}, {"X-Velmdoc-Token", kToken}},
       401},
      {"basic scheme", {{"Authorization", std::string("Basic ") + kToken}}, 401},
      {"right bearer", Bearer(kToken), 200},
      {"right header", {{"X-Velmdoc-Token", kToken}}, 200},
      {"localhost host",
       {{"Authorization", std::string("Bearer ") + kToken}, {"Host", "localhost:" + p}},
       200},
      {"foreign host",
       {{"Authorization", std::string("Bearer ") + kToken}, {"Host", "evil.invalid:" + p}},
       403},
      {"other port",
       {{"Authorization", std::string("Bearer ") + kToken}, {"Host", "127.0.0.1:1"}},
       403},
      {"foreign origin",
       {{"Authorization", std::string("Bearer ") + kToken}, {"Origin", "http://evil.invalid"}},
       403},
      {"own origin",
       {{"Authorization", std::string("Bearer ") + kToken}, {"Origin", "http://127.0.0.1:" + p}},
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Send(port_, "GET", "/health", c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Refusals use fixed JSON bodies ending in a newline.
    if (c.status == 401) {
      EXPECT_EQ(a.body, "{\"error\":\"unauthorized\"}\n");
    }
    if (c.status == 403) {
      EXPECT_EQ(a.body, "{\"error\":\"forbidden\"}\n");
    }
  }
}

TEST_F(AgentApiServerTest, EveryRouteAnswersAsDocumented) {
  const httplib::Headers auth = Bearer(kToken);
  struct Case {
    const char* method;
    const char* path;
    bool with_token;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/health", true, "", 200, "{\"ok\":true,\"service\":\"velmdoc-agent\"}\n"},
      {"POST", "/health", true, "", 200, "{\"ok\":true,\"service\":\"velmdoc-agent\"}\n"},
      {"GET", "/tasks", true, "", 200, R"([{"id":"t1"}])"},
      {"POST", "/tasks", true, "{}", 405, "{\"error\":\"method not allowed\"}\n"},
      {"POST", "/tasks", false, "{}", 401, "{\"error\":\"unauthorized\"}\n"},
      {"POST", "/files", true, R"({"paths":["/a.pdf","/b.docx"]})", 200, "{\"added\":2}\n"},
      {"POST", "/files", true, "not json", 400, "{\"error\":\"invalid json\"}\n"},
      {"POST", "/files", true, R"({"paths":"/a.pdf"})", 400, "{\"error\":\"invalid json\"}\n"},
      {"GET", "/files", true, "", 405, "{\"error\":\"method not allowed\"}\n"},
      {"DELETE", "/convert/start", true, "", 405, "{\"error\":\"method not allowed\"}\n"},
      {"POST", "/convert/start", true, R"({"outputDir":"/out","preserveStructure":true})", 200,
       "{\"started\":true}\n"},
      {"POST", "/convert/start", true, R"({"preserveStructure":"yes"})", 400,
       "{\"error\":\"invalid json\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    Answer a = Send(port_, c.method, c.path, c.with_token ? auth : httplib::Headers{}, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(a.content_type, "application/json");
  }
  EXPECT_EQ(backend_->added_paths, (std::vector<std::string>{"/a.pdf", "/b.docx"}));
  // An omitted group reaches the backend as markdown.
  EXPECT_EQ(backend_->added_group, "markdown") << "an empty group means markdown";
  EXPECT_EQ(backend_->convert_args, "/out|1|markdown");
  // A group that is given is passed through; an empty paths array is still accepted.
  Send(port_, "POST", "/files", auth, R"({"paths":[],"group":"pdf"})");
  EXPECT_EQ(backend_->added_group, "pdf");
}

TEST_F(AgentApiServerTest, BackendErrorsAreReportedWithHtmlCharactersEscaped) {
  backend_->tasks_error = "store <broken> & gone";
  Answer a = Send(port_, "GET", "/tasks", Bearer(kToken));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{\"error\":\"store \\u003cbroken\\u003e \\u0026 gone\"}\n");
}

// The no-conversion backend lists no tasks, adds no files and answers every conversion request
// with 400.
TEST(AgentApiProductTest, ThisProductRefusesConversion) {
  Server server(std::make_shared<NoConversionBackend>(), kToken);
  auto port = server.Start();
  ASSERT_TRUE(port);
  Answer tasks = Send(*port, "GET", "/tasks", Bearer(kToken));
  EXPECT_EQ(tasks.body, "[]");
  Answer files = Send(*port, "POST", "/files", Bearer(kToken), R"({"paths":["/x.pdf"]})");
  EXPECT_EQ(files.body, "{\"added\":0}\n");
  Answer convert = Send(*port, "POST", "/convert/start", Bearer(kToken), R"({"outputDir":"/o"})");
  EXPECT_EQ(convert.status, 400);
  EXPECT_EQ(convert.body, "{\"error\":\"conversion is not available in Velmdoc\"}\n");
}

TEST(AgentApiServerEmptyTokenTest, AnEmptyTokenLetsNobodyIn) {
  // A whitespace-only token trims to empty, and an empty token matches nobody, not even an empty
  // bearer.
  Server server(std::make_shared<NoConversionBackend>(), "  ");
  auto port = server.Start();
  ASSERT_TRUE(port);
  EXPECT_EQ(Send(*port, "GET", "/health", Bearer("")).status, 401);
  EXPECT_EQ(Send(*port, "GET", "/health", {{"X-Velmdoc-Token", ""}}).status, 401);
}

class LocalAPITest : public ::testing::Test {
 protected:
  // The save callback records each configuration the API persists, so the tests can see what Sync
  // wrote back.
  LocalAPI api_{std::make_shared<NoConversionBackend>(), [this](const config::Config& cfg) {
                  saved_.push_back(cfg);
                  return core::Ok();
                }};
  std::vector<config::Config> saved_;
};

TEST_F(LocalAPITest, SwitchingOnMakesAndStoresATokenAndThePort) {
  config::Config cfg = config::DefaultConfig();
  cfg.CLIEnabled = true;
  // Sync takes the config by reference. When enabled with no token, it makes a 48-character token,
  // binds a port, writes both into cfg and saves.
  api_.Sync(cfg);
  ASSERT_GT(api_.port(), 0);
  EXPECT_EQ(cfg.CLIToken.size(), 48u);
  EXPECT_EQ(cfg.CLIPort, api_.port());
  ASSERT_FALSE(saved_.empty());
  EXPECT_EQ(saved_.back().CLIToken, cfg.CLIToken);
  EXPECT_EQ(saved_.back().CLIPort, cfg.CLIPort);
  EXPECT_EQ(Send(api_.port(), "GET", "/health", Bearer(cfg.CLIToken)).status, 200);

  // The base URL is given only while the API is enabled.
  CLIStatus status = StatusOf(cfg);
  EXPECT_EQ(status.baseUrl, "http://127.0.0.1:" + std::to_string(cfg.CLIPort));
  cfg.CLIEnabled = false;
  EXPECT_EQ(StatusOf(cfg).baseUrl, "");
}

TEST_F(LocalAPITest, OffClosesThePortAndAnotherPortMovesIt) {
  config::Config cfg = config::DefaultConfig();
  cfg.CLIEnabled = true;
  cfg.CLIToken = kToken;
  api_.Sync(cfg);
  const int first = api_.port();
  ASSERT_GT(first, 0);
  saved_.clear();
  // Syncing an unchanged config keeps the same server and saves nothing.
  api_.Sync(cfg);
  EXPECT_EQ(api_.port(), first) << "an unchanged setting keeps the server";
  EXPECT_TRUE(saved_.empty());

  const int wanted = testing::FreeLoopbackPort();
  cfg.CLIPort = wanted;
  // A new port moves the server and closes the old one; disabling closes it and port() returns 0.
  api_.Sync(cfg);
  EXPECT_EQ(api_.port(), wanted);
  EXPECT_EQ(Send(wanted, "GET", "/health", Bearer(kToken)).status, 200);
  EXPECT_EQ(Send(first, "GET", "/health", Bearer(kToken)).status, 0) << "old port closed";

  cfg.CLIEnabled = false;
  api_.Sync(cfg);
  EXPECT_EQ(api_.port(), 0);
  EXPECT_EQ(Send(wanted, "GET", "/health", Bearer(kToken)).status, 0) << "port closed";
}

TEST_F(LocalAPITest, APortInUseFallsBackToAFreeOneAndANewTokenRetiresTheOld) {
  Server squatter(std::make_shared<NoConversionBackend>(), "other");
  auto taken = squatter.Start();
  ASSERT_TRUE(taken);
  config::Config cfg = config::DefaultConfig();
  cfg.CLIEnabled = true;
  cfg.CLIToken = kToken;
  cfg.CLIPort = *taken;
  // The wanted port is held by another server, so Sync binds a free port and stores that port in
  // cfg.
  api_.Sync(cfg);
  ASSERT_GT(api_.port(), 0);
  EXPECT_NE(api_.port(), *taken);
  EXPECT_EQ(cfg.CLIPort, api_.port());

  cfg.CLIToken = "fresh-token";
  // A changed token restarts the server, so the old token gets 401.
  api_.Sync(cfg);
  EXPECT_EQ(Send(api_.port(), "GET", "/health", Bearer(kToken)).status, 401);
  EXPECT_EQ(Send(api_.port(), "GET", "/health", Bearer("fresh-token")).status, 200);
}

}  // namespace
}  // namespace velmdoc::agentapi
