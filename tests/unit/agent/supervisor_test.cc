// The supervisor against real processes of the fake agent service.
#include "agent/supervisor.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/environment.h"
#include "agent/layout.h"
#include "core/files.h"
#include "core/signal.h"
#include "support/fake_agent.h"
#include "support/temp_dir.h"

namespace velmdoc::agent {
namespace {

using nlohmann::json;
using testing::FakeAgentRuntime;

// Upper bound for every wait on real child processes; passing tests finish long before it.
constexpr auto kBound = std::chrono::seconds(20);

// Collects the sink's lines; a test waits for a line that contains a text.
class Lines {
 public:
  // Can be called from the supervisor's output threads, hence the lock. seen_ fires once a stored
  // line contains the wanted text.
  void Add(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    if (!want_.empty() && line.find(want_) != std::string_view::npos) seen_.Set();
  }
  // Already collected lines are scanned under the same lock, so a line that arrived before the
  // call still counts. seen_ is a one-shot, so once it is set any later WaitFor returns true at
  // once.
  bool WaitFor(const std::string& text) {
    {
      std::lock_guard lock(mu_);
      want_ = text;
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) seen_.Set();
      }
    }
    return seen_.WaitFor(kBound);
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::string want_;
  core::OneShot seen_;
};

// Reads the child's environment from /proc, where entries are separated by NUL bytes. The result
// is what the process actually got, not what was asked for.
std::map<std::string, std::string> ReadEnviron(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::map<std::string, std::string> env;
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    auto eq = entry.find('=');
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

class SupervisorTest : public ::testing::Test {
 protected:
  // The layout is secured first because Config points the service at its profile, workspace and
  // discovery paths.
  void SetUp() override {
    rt_ = testing::MakeFakeAgentRuntime(tmp_.Join("runtime"));
    auto layout = SecurePrivateLayout(NewLayout(tmp_.Join("data")));
    ASSERT_TRUE(layout) << layout.error().text();
    layout_ = *layout;
  }

  // Builds the service environment for a local model gateway, with an upstream port that nothing
  // serves, from the given application environment. The 64-character token clears the 32-character
  // minimum enforced by ValidateServiceConfig.
  ServiceConfig Config(const std::vector<std::string>& env = {"PATH=/usr/bin:/bin"}) {
    auto open_kesto = BuildOpenKestoEnvironment("http://127.0.0.1:9/", "sk-secret-api-key-123",
                                                {"velm-a", "velm-mini"}, "velm-a", env, layout_);
    EXPECT_TRUE(open_kesto);
    return ServiceConfig{rt_.entry,
                         rt_.claude,
                         std::string(64, 'f'),
                         {"velm-a", "velm-mini"},
                         "velm-a",
                         layout_.ProfileDir,
                         layout_.WorkspacesDir,
                         *open_kesto,
                         layout_.DiscoveryPath};
  }

  SupervisorOptions Options() {
    SupervisorOptions o;
    o.sink = [this](std::string_view line) { lines_.Add(line); };
    // A 10 ms base delay keeps the crash-and-relaunch test fast.
    o.relaunch_base_delay = std::chrono::milliseconds(10);
    return o;
  }

  testing::TempDir tmp_;
  FakeAgentRuntime rt_;
  Layout layout_;
  Lines lines_;
};

// Start returns after the ready handshake. By then it has published the connection in memory and
// written a 0600 discovery file with the base URL, pid, generation and token.
TEST_F(SupervisorTest, StartPublishesAConnectionTheServiceAccepts) {
  Supervisor sup(Options());
  ServiceConfig cfg = Config();
  ASSERT_TRUE(sup.Start(core::Context::Background(), cfg));

  ServiceStatus st = sup.Status();
  EXPECT_EQ(st.state, "running");
  auto conn = sup.GetConnection();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->baseUrl, st.baseUrl);
  EXPECT_EQ(conn->token, cfg.LocalToken);
  EXPECT_EQ(conn->models, cfg.Models);

  struct stat info {};
  ASSERT_EQ(::lstat(layout_.DiscoveryPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  json discovery = json::parse(testing::ReadAll(layout_.DiscoveryPath));
  EXPECT_EQ(discovery["baseUrl"], st.baseUrl);
  EXPECT_EQ(discovery["pid"], st.pid);
  EXPECT_EQ(discovery["generation"], st.generation);
  EXPECT_EQ(discovery["token"], cfg.LocalToken);

  // Talking to the service directly shows that it demands the same bearer token the supervisor
  // handed out.
  httplib::Client client(conn->baseUrl);
  auto refused = client.Get("/v1/research/state");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto accepted = client.Get("/v1/research/state", {{"Authorization", "Bearer " + conn->token}});
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);

  // Stop ends the process, removes the discovery file, and makes GetConnection fail with
  // kErrServiceNotRunning.
  ASSERT_TRUE(sup.Stop(core::Context::Background()));
  EXPECT_EQ(sup.Status().state, "stopped");
  EXPECT_FALSE(testing::ProcessAlive(st.pid));
  EXPECT_FALSE(core::Exists(layout_.DiscoveryPath)) << "the exited instance's file is removed";
  auto after = sup.GetConnection();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kErrServiceNotRunning));
}

TEST_F(SupervisorTest, TheServiceSeesOnlyTheAllowListAndItsOwnVariables) {
  Supervisor sup(Options());
  // The mix covers an allow-listed variable, a lowercase name, proxy settings in both cases, an
  // unrelated secret, HOME and TMPDIR that must be overridden, and the user's own API key.
  std::vector<std::string> app_env = {"PATH=/usr/bin:/bin",
                                      "lc_all=C.UTF-8",
                                      "HTTP_PROXY=http://proxy.invalid:3128",
                                      "https_proxy=http://proxy.invalid:1",
                                      "NO_PROXY=corp.invalid",
                                      "SECRET_TOKEN=abc",
                                      "HOME=/home/someone",
                                      "TMPDIR=/var/tmp/someone",
                                      "ANTHROPIC_API_KEY=user-own-key"};
  ASSERT_TRUE(sup.Start(core::Context::Background(), Config(app_env)));
  auto env = ReadEnviron(sup.Status().pid);

  // The lowercase lc_all survives with its case kept, while HOME, TMPDIR and the config folder
  // point into the private layout.
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
  EXPECT_EQ(env["lc_all"], "C.UTF-8");
  EXPECT_EQ(env["HOME"], layout_.ProfileDir);
  EXPECT_EQ(env["TMPDIR"], layout_.TempDir);
  EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], layout_.ProfileDir);
  // Both spellings of the no-proxy variable are replaced with loopback only, so the service never
  // sends local traffic through a proxy.
  EXPECT_EQ(env["NO_PROXY"], "127.0.0.1,localhost,::1");
  EXPECT_EQ(env["no_proxy"], "127.0.0.1,localhost,::1");
  EXPECT_EQ(env["QORV_MODELS_JSON"], R"(["velm-a","velm-mini"])");
  EXPECT_EQ(env["ANTHROPIC_SMALL_FAST_MODEL"], "velm-mini");
  for (const char* gone : {"HTTP_PROXY", "https_proxy", "SECRET_TOKEN", "ANTHROPIC_API_KEY"}) {
    EXPECT_EQ(env.count(gone), 0u) << gone;
  }
  const std::set<std::string> own = {"HOME",
                                     "USERPROFILE",
                                     "TMPDIR",
                                     "TMP",
                                     "TEMP",
                                     "CLAUDE_CONFIG_DIR",
                                     "CLAUDE_CODE_TMPDIR",
                                     "DISABLE_AUTOUPDATER",
                                     "DISABLE_UPDATES",
                                     "NO_PROXY",
                                     "no_proxy",
                                     "API_TIMEOUT_MS",
                                     "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
                                     "CLAUDE_CODE_DISABLE_TERMINAL_TITLE",
                                     "QORV_LOCAL_TOKEN",
                                     "QORV_MODELS_JSON",
                                     "QORV_DEFAULT_MODEL",
                                     "QORV_WORKSPACES_DIR"};
  // Every variable the service got must be allow-listed, set by the supervisor itself, or carry
  // the model-gateway prefix.
  for (const auto& [name, value] : env) {
    bool allowed = IsAllowedSystemEnvironmentKey(name) || own.count(name) > 0 ||
                   name.starts_with("ANTHROPIC_");
    EXPECT_TRUE(allowed) << name;
  }
}

// The fake service exits with status 9 after each ready handshake. The supervisor relaunches it
// three times, and the fourth exit leaves it broken, with that exit's text and no connection.
TEST_F(SupervisorTest, ACrashIsRelaunchedUntilTheLimitThenBroken) {
  rt_.SetControl({{"serve", "crash-after-ready"}});
  auto broken = std::make_shared<core::OneShot>();
  SupervisorOptions o = Options();
  // on_status is called on state changes; the test waits for broken instead of polling.
  o.on_status = [broken](const ServiceStatus& st) {
    if (st.state == "broken") broken->Set();
  };
  Supervisor sup(o);
  ASSERT_TRUE(sup.Start(core::Context::Background(), Config()));
  // The fourth exit leaves the service broken with the last exit's text.
  ASSERT_TRUE(broken->WaitFor(kBound));
  ServiceStatus st = sup.Status();
  EXPECT_EQ(st.state, "broken");
  EXPECT_EQ(st.error, "exit status 9");
  auto starts = rt_.Starts();
  auto serves =
      std::count_if(starts.begin(), starts.end(), [](const auto& s) { return s.first == "serve"; });
  EXPECT_EQ(serves, 4) << "one start and three relaunches";
  EXPECT_FALSE(sup.GetConnection());
}

TEST_F(SupervisorTest, FailedStartsLeaveTheStateAndNoProcess) {
  struct Case {
    json control;
    std::string error;
  };
  // The rows are: an exit before any handshake, which reads as EOF; protocol version 2, port 0 and
  // a blank generation, each incompatible; a line that is not a JSON object; and a 20000-byte line
  // over the size limit.
  const Case cases[] = {
      {{{"serve", "crash-always"}}, "agent: read ready handshake: EOF"},
      {{{"handshake", R"({"type":"ready","protocolVersion":2,"port":1,"pid":1,"generation":"g"})"}},
       "agent: incompatible ready handshake"},
      {{{"handshake", R"({"type":"ready","protocolVersion":1,"port":0,"pid":1,"generation":"g"})"}},
       "agent: incompatible ready handshake"},
      {{{"handshake", R"({"type":"ready","protocolVersion":1,"port":1,"pid":1,"generation":" "})"}},
       "agent: incompatible ready handshake"},
      {{{"handshake", "ready!"}}, "agent: invalid ready handshake: not a JSON object"},
      {{{"handshake", std::string(20000, 'x')}}, "agent: ready handshake is too large"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because the oversize row would flood the trace.
    SCOPED_TRACE(c.control.dump().substr(0, 80));
    rt_.SetControl(c.control);
    Supervisor sup(Options());
    auto started = sup.Start(core::Context::Background(), Config());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.error);
    // A failed Start leaves the state stopped and no discovery file behind.
    EXPECT_EQ(sup.Status().state, "stopped");
    EXPECT_FALSE(core::Exists(layout_.DiscoveryPath));
  }
  // Checked once after all rows: no failed start left a process running.
  EXPECT_TRUE(testing::ProcessesOf(rt_.entry).empty());
}

TEST_F(SupervisorTest, AServiceThatNeverBecomesReadyIsKilledAtTheHandshakeLimit) {
  rt_.SetControl({{"serve", "never-ready"}});
  SupervisorOptions o = Options();
  // The fake never sends its handshake, so after 300 ms Start must fail with kErrHandshakeTimeout
  // and kill the process.
  o.ready_timeout = std::chrono::milliseconds(300);
  Supervisor sup(o);
  auto started = sup.Start(core::Context::Background(), Config());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Is(kErrHandshakeTimeout));
  EXPECT_TRUE(testing::ProcessesOf(rt_.entry).empty());
}

TEST_F(SupervisorTest, StopKillsTheWholeTreeIncludingAStrayChild) {
  // slowStop makes the fake spawn a stray child and delay its own exit; Starts then lists both
  // processes.
  rt_.SetControl({{"slowStop", true}});
  Supervisor sup(Options());
  ASSERT_TRUE(sup.Start(core::Context::Background(), Config()));
  auto starts = rt_.Starts();
  ASSERT_EQ(starts.size(), 2u) << "the service and its stray child";
  ASSERT_TRUE(sup.Stop(core::Context::Background()));
  // Stop must end the child as well as the service.
  for (const auto& [what, pid] : starts) EXPECT_FALSE(testing::ProcessAlive(pid)) << what;
  EXPECT_TRUE(testing::ProcessesOf(rt_.entry).empty());
}

TEST_F(SupervisorTest, EndingTheOwningContextStopsTheService) {
  core::Context owner = core::Context::WithCancel(core::Context::Background());
  Supervisor sup(Options());
  ASSERT_TRUE(sup.Start(owner, Config()));
  int pid = sup.Status().pid;
  // Cancelling the context given to Start stops the service. A later Stop still succeeds and
  // reports stopped.
  owner.Cancel();
  ASSERT_TRUE(sup.Stop(core::Context::Background()));
  EXPECT_EQ(sup.Status().state, "stopped");
  EXPECT_FALSE(testing::ProcessAlive(pid));
}

TEST_F(SupervisorTest, SecretsThatTheServicePrintsNeverReachTheSink) {
  // The fake prints the token and the gateway key on both output streams. Every occurrence must
  // reach the sink as [REDACTED].
  rt_.SetControl({{"printSecrets", true}});
  Supervisor sup(Options());
  ServiceConfig cfg = Config();
  ASSERT_TRUE(sup.Start(core::Context::Background(), cfg));
  ASSERT_TRUE(lines_.WaitFor("token again"));
  ASSERT_TRUE(sup.Stop(core::Context::Background()));
  int redacted_lines = 0;
  for (const auto& line : lines_.All()) {
    EXPECT_EQ(line.find(cfg.LocalToken), std::string::npos) << line;
    EXPECT_EQ(line.find("sk-secret-api-key-123"), std::string::npos) << line;
    if (line == "fake agent: token [REDACTED] key [REDACTED] token again [REDACTED]") {
      ++redacted_lines;
    }
  }
  // One redacted line per stream proves both streams pass through the same filter.
  EXPECT_EQ(redacted_lines, 2) << "standard output and standard error";
}

TEST(ServiceConfigTest, InvalidConfigurationsAreRefusedBeforeAnyStart) {
  // A valid baseline that each row edits once. Whitespace-only counts as blank, 31 characters is
  // one short of the token minimum, and a model name with surrounding spaces is refused.
  ServiceConfig good{"/x/qorv", "/x/claude", std::string(32, 't'), {"velm-a"}, "velm-a", "/x/p",
                     "/x/w",    {},          "/x/d.json"};
  ASSERT_TRUE(ValidateServiceConfig(good));
  struct Case {
    std::function<void(ServiceConfig&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {[](ServiceConfig& c) { c.EntryPath = " "; }, "agent: entry configuration is required"},
      {[](ServiceConfig& c) { c.DiscoveryPath = ""; },
       "agent: discovery configuration is required"},
      {[](ServiceConfig& c) { c.LocalToken = std::string(31, 't'); },
       "agent: local token is too short"},
      {[](ServiceConfig& c) { c.DefaultModel = " velm-a"; },
       "agent: model configuration is invalid"},
      {[](ServiceConfig& c) {
         c.Models = {" "};
         c.DefaultModel = " ";
       },
       "agent: model configuration is invalid"},
  };
  for (const auto& c : cases) {
    ServiceConfig cfg = good;
    c.edit(cfg);
    auto v = ValidateServiceConfig(cfg);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.error);
  }
  // A default Supervisor refuses an empty config without leaving the stopped state.
  Supervisor sup;
  EXPECT_FALSE(sup.Start(core::Context::Background(), ServiceConfig{}));
  EXPECT_EQ(sup.Status().state, "stopped");
}

// Redact replaces every occurrence of the local token and of each non-empty secret value. The
// empty value is skipped, since it would otherwise match everywhere.
TEST(ServiceConfigTest, RedactionReplacesEveryOccurrenceOfNonEmptySecrets) {
  ServiceConfig cfg;
  cfg.LocalToken = "tok";
  cfg.OpenKestoEnv = {{"ANTHROPIC_AUTH_TOKEN", "key"}, {"ANTHROPIC_API_KEY", ""}};
  EXPECT_EQ(Redact("tok key tok x", cfg), "[REDACTED] [REDACTED] [REDACTED] x");
  // With no error, the text is the fixed unexpected-exit message; with an error, its text is
  // redacted the same way.
  EXPECT_EQ(RedactedError(std::nullopt, cfg), "agent exited unexpectedly");
  EXPECT_EQ(RedactedError(core::Error("boom tok"), cfg), "boom [REDACTED]");
  // Fresh local tokens are 64 lowercase hex characters.
  auto token = NewLocalToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace velmdoc::agent
