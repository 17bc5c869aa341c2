// The agent's bindings with the fake agent service as the runtime: the development runtime,
// the installed runtime through the installer seam, and the gateway or custom endpoint.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>

#include "app/app_agent.h"
#include "config/config.h"
#include "core/files.h"
#include "support/fake_agent.h"
#include "support/fake_gateway.h"
#include "support/temp_dir.h"

namespace velmdoc::app {
namespace {

using nlohmann::json;

// Fixture giving each test a temporary home (home_, built before SetUp runs), the application data
// directory, and a record of the events an AgentControl emits.
class AgentControlTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE in SetUp ends the setup on failure, and gtest then skips the test body, so no test
  // runs without a data directory path in data_.
  void SetUp() override {
    auto dir = config::EnsureAppDataDir();
    ASSERT_TRUE(dir);
    data_ = *dir;
  }

  // Each call builds a fresh AgentControl. Its emit callback appends under mu_, so events may
  // arrive from any thread. The context provider always hands out a background context, so nothing
  // from the test cancels the control's work.
  AgentControl Control() {
    return AgentControl(
        [this](const std::string& name, const json& data) {
          std::lock_guard lock(mu_);
          events_.push_back({name, data});
        },
        [] { return core::Context::Background(); });
  }

  // Saves a configuration routing the agent to a user-supplied endpoint: custom mode on, base URL,
  // own key, two models with the first as default. Normalize runs before Save, so the stored file
  // holds the normalised form that later reads see. Tests call it before SetUp so the control
  // reads it.
  void CustomEndpoint() {
    config::Config cfg = config::DefaultConfig();
    cfg.AgentCustom = true;
    cfg.AgentBaseURL = "http://127.0.0.1:9/anthropic";
    cfg.AgentAPIKey = "sk-user-own";
    cfg.AgentModels = {"claude-own", "claude-own-mini"};
    cfg.AgentModel = "claude-own";
    ASSERT_TRUE(config::Save(config::Normalize(cfg)));
  }

  // The service accepts the connection's token.
  static void ExpectServiceAccepts(const agent::Connection& conn) {
    // conn.baseUrl is a full URL with scheme, which httplib::Client takes directly; the token goes
    // in a standard bearer header.
    httplib::Client client(conn.baseUrl);
    auto res = client.Get("/v1/capabilities", {{"Authorization", "Bearer " + conn.token}});
    // A missing response means no connection at all. ASSERT in this static void helper returns
    // only from the helper, and the calling test goes on with the failure recorded.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }

  testing::TempHome home_;
  std::string data_;
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> events_;  // guarded by mu_
};

// Before SetUp each method reports its own missing part, so the texts differ: status and
// initialisation name the manager, the connection names the supervisor, and StartIfReady names
// neither.
TEST_F(AgentControlTest, WithoutSetUpEveryMethodSaysSo) {
  AgentControl agent = Control();
  agent::Status s = agent.AgentStatus();
  EXPECT_EQ(s.State, "uninitialized");
  EXPECT_EQ(s.Error, "Velmpilot manager is not initialized");
  EXPECT_EQ(agent.AgentConnection().error().text(), "Velmpilot supervisor is not initialized");
  EXPECT_EQ(agent.StartIfReady().error().text(), "Velmpilot is not initialized");
  EXPECT_EQ(agent.InitializeAgent().result.error().text(), "Velmpilot manager is not initialized");
}

// The fake runtime sits under bin/agent/linux-amd64 beside the program path bin/velmdoc handed to
// SetUp, and that placement is what makes the status report "bundled".
TEST_F(AgentControlTest, TheDevelopmentRuntimeStartsWithTheCustomEndpoint) {
  CustomEndpoint();
  auto rt = testing::MakeFakeAgentRuntime(home_.Join("bin/agent/linux-amd64"));
  AgentControl agent = Control();
  agent.SetUp(AgentSetup{data_, {}, home_.Join("bin/velmdoc"), {}, home_.path()});

  agent::Status s = agent.AgentStatus();
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.InstalledVersion, "bundled");
  EXPECT_EQ(s.ServiceState, "stopped");
  EXPECT_TRUE(rt.Starts().empty()) << "no doctor in development mode";
  // A ready but stopped service yields kErrServiceNotRunning for a connection request instead of
  // starting the service.
  EXPECT_TRUE(agent.AgentConnection().error().Is(agent::kErrServiceNotRunning));

  // InitializeAgent starts the service. Its outcome carries the step's result and the status
  // afterwards, so the running state is read from init.status without a second query.
  agent::Outcome init = agent.InitializeAgent();
  ASSERT_TRUE(init.result) << init.result.error().text();
  EXPECT_EQ(init.status.ServiceState, "running");
  auto conn = agent.AgentConnection();
  ASSERT_TRUE(conn) << conn.error().text();
  // The model list and default come from the custom configuration saved by CustomEndpoint, in the
  // same order.
  EXPECT_EQ(conn->models, (std::vector<std::string>{"claude-own", "claude-own-mini"}));
  EXPECT_EQ(conn->defaultModel, "claude-own");
  ExpectServiceAccepts(*conn);
  // The automatic Zotero entry is in place before the service starts.
  json mcp = json::parse(testing::ReadAll(data_ + "/ai/agent/profile/mcp.json"));
  EXPECT_TRUE(mcp["mcpServers"].contains("velm-mcp"));

  // A restart gives a new token; the old one is refused by the new instance.
  ASSERT_TRUE(agent.Restart());
  auto next = agent.AgentConnection();
  ASSERT_TRUE(next);
  // conn still holds the connection copied before the restart, so this compares the old instance's
  // token with the new one's.
  EXPECT_NE(next->token, conn->token);
  ExpectServiceAccepts(*next);
  ASSERT_TRUE(agent.Stop(std::chrono::seconds(5)));
  EXPECT_EQ(agent.AgentStatus().ServiceState, "stopped");
}

// The real agent binary from the build path VELMDOC_AGENT_BINARY is written as bin/velmdoc-agent,
// mode 0755, with no bin/agent runtime present. The status then names "builtin" and points
// EntryPath at that file.
TEST_F(AgentControlTest, TheBuiltInServiceBesideTheExecutableIsTheLastSource) {
  CustomEndpoint();
  ASSERT_TRUE(core::MakeDirs(home_.Join("bin"), 0755));
  ASSERT_TRUE(core::WriteFileAtomic(home_.Join("bin/velmdoc-agent"),
                                    testing::ReadAll(VELMDOC_AGENT_BINARY), 0755));
  AgentControl agent = Control();
  agent.SetUp(AgentSetup{data_, {}, home_.Join("bin/velmdoc"), {}, home_.path()});

  agent::Status s = agent.AgentStatus();
  ASSERT_EQ(s.State, "ready") << s.Error;
  EXPECT_EQ(s.InstalledVersion, "builtin");
  EXPECT_FALSE(s.InstalledAgentVersion.empty()) << "the doctor's version";
  EXPECT_EQ(s.EntryPath, home_.Join("bin/velmdoc-agent"));
  ASSERT_TRUE(agent.StartIfReady());
  auto conn = agent.AgentConnection();
  ASSERT_TRUE(conn) << conn.error().text();
  ExpectServiceAccepts(*conn);
  // The first control's service is stopped before a second control is set up over the same data
  // directory.
  ASSERT_TRUE(agent.Stop(std::chrono::seconds(5)));

  // A development runtime comes first.
  auto rt = testing::MakeFakeAgentRuntime(home_.Join("bin/agent/linux-amd64"));
  AgentControl dev = Control();
  dev.SetUp(AgentSetup{data_, {}, home_.Join("bin/velmdoc"), {}, home_.path()});
  EXPECT_EQ(dev.AgentStatus().InstalledVersion, "bundled");
}

// The service's environment as the kernel holds it.
std::map<std::string, std::string> EnvironmentOf(int pid) {
  std::string raw = testing::ReadAll("/proc/" + std::to_string(pid) + "/environ");
  std::map<std::string, std::string> out;
  for (std::size_t at = 0; at < raw.size();) {
    std::size_t end = raw.find('\0', at);
    // An entry with no trailing NUL runs to the end of the data.
    if (end == std::string::npos) end = raw.size();
    std::string entry = raw.substr(at, end - at);
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
    // Steps past the NUL. After the final entry, at becomes raw.size() (or one past it), and the
    // loop stops.
    at = end + 1;
  }
  return out;
}

// Two cases share one data directory. Each pass rewrites config.toml's agent_protocol line before
// SetUp, then reads the started process's own environment.
TEST_F(AgentControlTest, TheServiceIsToldTheProtocolOfTheCustomModelService) {
  ASSERT_TRUE(core::MakeDirs(home_.Join("bin"), 0755));
  ASSERT_TRUE(core::WriteFileAtomic(home_.Join("bin/velmdoc-agent"),
                                    testing::ReadAll(VELMDOC_AGENT_BINARY), 0755));
  struct Case {
    const char* stored;  // empty: a record saved before the setting existed
    const char* want;
  };
  // A record saved without the line must start the service as "anthropic"; an explicit "openai"
  // passes through unchanged.
  for (const Case c : {Case{"", "anthropic"}, Case{"openai", "openai"}}) {
    SCOPED_TRACE(c.stored);
    // CustomEndpoint saves the whole configuration again, so the previous pass's edit is gone.
    CustomEndpoint();
    std::string file = testing::ReadAll(data_ + "/config.toml");
    std::size_t line = file.find("agent_protocol = ");
    ASSERT_NE(line, std::string::npos);
    std::string stored = *c.stored ? std::string("agent_protocol = \"") + c.stored + "\"\n" : "";
    // Replaces the line together with its newline. With no stored value the line disappears
    // entirely; otherwise it becomes agent_protocol = "openai".
    file.replace(line, file.find('\n', line) + 1 - line, stored);
    ASSERT_TRUE(core::WriteFileAtomic(data_ + "/config.toml", file, 0600));
    AgentControl agent = Control();
    agent.SetUp(AgentSetup{data_, {}, home_.Join("bin/velmdoc"), {}, home_.path()});
    ASSERT_TRUE(agent.StartIfReady());
    // The discovery file written at start names the service's pid, whose environment is then read
    // from /proc.
    json discovery = json::parse(testing::ReadAll(data_ + "/ai/agent/agent-connection.json"));
    auto env = EnvironmentOf(discovery.at("pid").get<int>());
    EXPECT_EQ(env["VELMDOC_AGENT_MODEL_PROTOCOL"], c.want);
    // The base URL variable carries the custom endpoint for both protocols.
    EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "http://127.0.0.1:9/anthropic");
    ASSERT_TRUE(agent.Stop(std::chrono::seconds(5)));
  }
}

// Uses the gateway's session token as the access token, with KestoAPIURL pointing at the gateway.
// The runtime comes only through the installer seam, since the program path is empty.
TEST_F(AgentControlTest, CheckStartsAnInstalledRuntimeWithGatewayCredentials) {
  testing::FakeGateway gateway;
  gateway.Start();
  json session = gateway.Session();
  config::Config cfg = config::DefaultConfig();
  cfg.KestoAPIURL = gateway.url();
  cfg.AccessToken = session["accessToken"];
  cfg.VelmpilotModel = "velm-genius";
  ASSERT_TRUE(config::Save(cfg));

  auto rt = testing::MakeFakeAgentRuntime(data_ + "/resources/generations/q/g1");
  agent::RuntimeResources seam;
  // The lookup ignores both arguments and always returns the fake runtime's entry as slot
  // kRuntimeSlot, version 1.0.0.
  seam.lookup = [&rt](const std::string&,
                      const std::string&) -> core::Result<agent::InstalledRuntime> {
    agent::RuntimeResource res;
    res.Slot = agent::kRuntimeSlot;
    res.Version = "1.0.0";
    return agent::InstalledRuntime{rt.entry, res};
  };
  AgentControl agent = Control();
  agent.SetUp(AgentSetup{data_, seam, "", {}, home_.path()});

  // CheckAgent both checks and starts. The status is ready and the service runs, even though
  // CheckError reports the manifest fetcher as unavailable, so that error does not block the
  // start.
  agent::Status s = agent.CheckAgent();
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.CheckError, "claude runtime: manifest fetcher is unavailable");
  ASSERT_EQ(s.ServiceState, "running") << s.Error;
  auto conn = agent.AgentConnection();
  ASSERT_TRUE(conn);
  // The gateway's Anthropic-style "velm-" models, the user's choice as default.
  EXPECT_EQ(conn->models, (std::vector<std::string>{"velm-swift", "velm-genius"}));
  EXPECT_EQ(conn->defaultModel, "velm-genius");
  ExpectServiceAccepts(*conn);
  // Exactly one API key is created on the gateway during the check and start.
  EXPECT_EQ(gateway.Calls("POST", "/api/console/api-keys"), 1) << "a key made for the agent";

  auto models = agent.AgentModels();
  ASSERT_TRUE(models);
  EXPECT_EQ(models->default_model, "velm-genius");
  ASSERT_TRUE(agent.Stop(std::chrono::seconds(5)));
}

// No configuration is saved here, so there are no credentials. CheckAgent leaves the service
// stopped with an Error, and no recorded launch of the fake runtime has the "serve" kind.
TEST_F(AgentControlTest, AStartWithoutCredentialsLeavesTheServiceStopped) {
  auto rt = testing::MakeFakeAgentRuntime(home_.Join("bin/agent/linux-amd64"));
  AgentControl agent = Control();
  agent.SetUp(AgentSetup{data_, {}, home_.Join("bin/velmdoc"), {}, home_.path()});
  agent::Status s = agent.CheckAgent();
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.ServiceState, "stopped");
  EXPECT_FALSE(s.Error.empty());
  for (const auto& [what, pid] : rt.Starts()) EXPECT_NE(what, "serve");
}

}  // namespace
}  // namespace velmdoc::app
