// MCP servers over stdio and HTTP: listed, called in a turn; one that crashes or hangs is
// reported and the turn goes on; an interrupt in the middle of a tool ends the turn.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "service_harness.h"

namespace velmdoc::agentservice::testing {
namespace {

using nlohmann::json;
using velmdoc::testing::ScriptedReply;

// Each configured MCP server, the HTTP one included, runs this one fake binary, with its arguments
// choosing how it behaves.
const std::string kFakeMcp = std::string(VELMDOC_FAKES_DIR) + "/fake_mcp_server";

// An empty event list gives "", so a comparison against "turn_complete" fails cleanly instead of
// reading past the end.
std::string LastType(const std::vector<json>& events) {
  return events.empty() ? "" : events.back().value("type", "");
}

// Keeps the events whose "type" equals `type`, in arrival order; the tests index the result by
// position, so that order matters.
std::vector<json> OfType(const std::vector<json>& events, const std::string& type) {
  std::vector<json> out;
  for (const auto& e : events) {
    if (e.value("type", "") == type) out.push_back(e);
  }
  return out;
}

// The HTTP stand-in runs as a child of the test; its first line names its port.
class HttpMcp {
 public:
  // Blocks until the child prints its first line; for example "port 40123" gives substr(5) "40123"
  // and port 40123. If Start fails or the line lacks the "port " prefix, port_ stays 0, which
  // McpTurnTest::SetUp rejects.
  HttpMcp() : process_(platform::Command(kFakeMcp, {"--http"})) {
    process_.options().std_out = platform::Stdio::Pipe();
    process_.options().std_err = platform::Stdio::Null();
    if (!process_.Start()) return;
    std::string line = testing::ReadFirstLine(process_.StdoutFd());
    if (line.starts_with("port ")) port_ = std::stoi(line.substr(5));
  }
  // Kill comes before Wait so the wait cannot hang on a server that would otherwise run forever;
  // the wait's error is expected after a kill and is ignored.
  ~HttpMcp() {
    process_.Kill();
    core::IgnoreError(process_.Wait(), "killed");
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  int port() const { return port_; }

 private:
  platform::Process process_;
  int port_ = 0;
};

class McpTurnTest : public ::testing::Test {
 protected:
  // http_ is a member, so it is built and its port read before SetUp runs. The four servers cover
  // a working stdio server, the HTTP one, one that exits at start and one that never finishes
  // starting.
  void SetUp() override {
    ASSERT_GT(http_.port(), 0);
    HarnessOptions options;
    options.mcp_servers = {
        {"stdio", {{"command", kFakeMcp}}},
        {"web", {{"type", "http"}, {"url", http_.url()}}},
        {"crashing", {{"command", kFakeMcp}, {"args", {"--mode", "crash-at-start"}}}},
        {"hanging", {{"command", kFakeMcp}, {"args", {"--mode", "hang-at-start"}}}}};
    // Passed to the service through its private environment. The hanging server must be given up
    // on within the first turn for the notice check to hold.
    options.env["VELMDOC_AGENT_MCP_START_TIMEOUT_MS"] = "1500";
    service_ = std::make_unique<ServiceHarness>(options);
    ASSERT_TRUE(service_->started()) << service_->start_error();
  }
  // Members are destroyed in reverse order, so service_, declared after this, is stopped before
  // the HTTP server child is killed.
  HttpMcp http_;
  std::unique_ptr<ServiceHarness> service_;
};

TEST_F(McpTurnTest, ServersAreListedCalledOverBothTransportsAndFailuresReported) {
  auto caps = service_->Get("/v1/capabilities");
  ASSERT_TRUE(caps);
  json names = json::parse(caps->body)["mcpServers"];
  // The list is alphabetical, and the two servers that failed to start are still in it.
  EXPECT_EQ(names, json::array({"crashing", "hanging", "stdio", "web"}));

  // Tool names take the form mcp__<server>__<tool>. The model asks for one call over each
  // transport, then answers with text.
  service_->model().Script({ScriptedReply::Tool("mcp__stdio__echo", {{"text", "over stdio"}}),
                            ScriptedReply::Tool("mcp__web__echo", {{"text", "over http"}}),
                            ScriptedReply::Text("Both answered.")});
  auto events = service_->Turn("conv-mcp", {{"permissionMode", "auto"}})->All();
  ASSERT_EQ(LastType(events), "turn_complete") << json(events).dump();

  auto results = OfType(events, "tool_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0]["content"].get<std::string>().find("echo: over stdio"), std::string::npos);
  EXPECT_NE(results[1]["content"].get<std::string>().find("echo: over http"), std::string::npos);
  // Failed servers surface as notice events rather than ending the turn. The whole notice list is
  // dumped, so either name may appear anywhere in it.
  std::string notices = json(OfType(events, "notice")).dump();
  EXPECT_NE(notices.find("crashing"), std::string::npos) << notices;
  EXPECT_NE(notices.find("hanging"), std::string::npos) << notices;

  // The first model request carries the offered tools: the HTTP server's echo is there, and
  // nothing from the server that crashed at start.
  std::string offered = service_->model().Requests().front().dump();
  EXPECT_NE(offered.find("mcp__web__echo"), std::string::npos);
  EXPECT_EQ(offered.find("mcp__crashing__"), std::string::npos);
}

TEST_F(McpTurnTest, AServerThatCrashesDuringACallIsReportedAndTheTurnGoesOn) {
  // The failed call must come back as an error tool_result naming the server, and the scripted
  // text reply then completes the turn.
  service_->model().Script({ScriptedReply::Tool("mcp__stdio__crash", json::object()),
                            ScriptedReply::Text("The tool failed; answering without it.")});
  auto events = service_->Turn("conv-crash", {{"permissionMode", "auto"}})->All();
  ASSERT_EQ(LastType(events), "turn_complete") << json(events).dump();
  auto results = OfType(events, "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0]["isError"].get<bool>());
  EXPECT_NE(results[0]["content"].get<std::string>().find("stdio"), std::string::npos);

  // The same conversation id is used, so this turn runs after the crash in that same conversation.
  service_->model().Script(
      {ScriptedReply::Tool("mcp__stdio__echo", {{"text", "again"}}), ScriptedReply::Text("Back.")});
  auto next = service_->Turn("conv-crash", {{"permissionMode", "auto"}})->All();
  auto again = OfType(next, "tool_result");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0]["content"].get<std::string>().find("echo: again"), std::string::npos)
      << "the crashed server is started again for the next turn";
}

TEST_F(McpTurnTest, AnInterruptInTheMiddleOfAToolEndsTheTurn) {
  service_->model().Script({ScriptedReply::Tool("mcp__stdio__hang", json::object()),
                            ScriptedReply::Text("never asked for")});
  // A fixed turnId is passed because the interrupt must name the turn; Turn would otherwise pick a
  // random one.
  auto turn = service_->Turn("conv-int", {{"permissionMode", "auto"}, {"turnId", "turn-int"}});
  // The last tool_input (without partialJson) comes right before the tool runs.
  json call = turn->WaitFor("tool_input");
  while (!call.is_null() && call.contains("partialJson")) call = turn->WaitFor("tool_input");
  // Null here means the stream ended, or the wait timed out, with no complete tool_input, so there
  // is nothing to interrupt.
  ASSERT_FALSE(call.is_null());
  auto res = service_->Post("/v1/conversations/conv-int/interrupt", {{"turnId", "turn-int"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto events = turn->All();
  ASSERT_EQ(LastType(events), "turn_complete") << json(events).dump();
  // The final event carries the exact result string the service sets for an interrupted turn.
  EXPECT_EQ(events.back().value("result", ""), "已停止");
  // Only the initial request reached the model, so the second scripted reply was never fetched.
  EXPECT_EQ(service_->model().Requests().size(), 1u) << "no model call after the interrupt";
}

}  // namespace
}  // namespace velmdoc::agentservice::testing
