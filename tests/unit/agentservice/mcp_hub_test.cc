// A server that stays unavailable is reported when it becomes so, not at every turn: the
// default Zotero entry points at a port nobody listens on while Zotero is closed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "agentservice/mcp.h"
#include "core/files.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

const std::string kFakeMcp = std::string(VELMDOC_FAKES_DIR) + "/fake_mcp_server";

struct Listing {
  std::vector<Tool> tools;
  std::vector<std::string> problems;
};

Listing List(McpHub& hub) {
  Listing out;
  out.tools = hub.Tools(core::Context::Background(), out.problems);
  return out;
}

const Tool* Find(const Listing& listing, const std::string& name) {
  auto it = std::ranges::find(listing.tools, name, [](const Tool& t) { return t.spec.name; });
  return it == listing.tools.end() ? nullptr : &*it;
}

TEST(McpHubTest, UnavailabilityIsReportedOncePerChange) {
  velmdoc::testing::TempDir dir;
  const std::string program = dir.Join("mcp-server");  // absent until the server "starts"
  const int closed_port = velmdoc::testing::FreeLoopbackPort();
  ASSERT_GT(closed_port, 0);
  McpServerConfig zotero;
  zotero.name = "velm-mcp";
  zotero.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/mcp";
  McpServerConfig local;
  local.name = "local";
  local.command = program;
  McpHub hub({zotero, local}, dir.path());

  Listing first = List(hub);
  ASSERT_EQ(first.problems.size(), 2u);
  EXPECT_NE(first.problems[0].find("velm-mcp"), std::string::npos) << first.problems[0];
  EXPECT_NE(first.problems[1].find("local"), std::string::npos) << first.problems[1];
  EXPECT_TRUE(List(hub).problems.empty()) << "still unavailable: nothing new to report";

  ASSERT_EQ(::symlink(kFakeMcp.c_str(), program.c_str()), 0);
  Listing up = List(hub);
  EXPECT_TRUE(up.problems.empty());
  const Tool* crash = Find(up, "mcp__local__crash");
  ASSERT_NE(crash, nullptr);

  // It goes away again: reported once more, then quiet.
  ASSERT_EQ(::unlink(program.c_str()), 0);
  ToolEnv env{core::Context::Background(), nullptr, "", nullptr};
  EXPECT_TRUE(crash->run(env, json::object()).is_error);
  Listing down = List(hub);
  ASSERT_EQ(down.problems.size(), 1u);
  EXPECT_NE(down.problems[0].find("local"), std::string::npos) << down.problems[0];
  EXPECT_EQ(Find(down, "mcp__local__echo"), nullptr);
  EXPECT_TRUE(List(hub).problems.empty());
}

// A server that starts but never answers costs its start time-out, so it is left out for a while
// instead of being started again at the next turn.
TEST(McpHubTest, AServerThatDidNotAnswerInTimeIsNotStartedAgainAtOnce) {
  struct Case {
    std::chrono::milliseconds retry_after;
    int starts_after_two_turns;
  };
  for (const Case& c : {Case{std::chrono::hours(1), 1}, Case{std::chrono::milliseconds(0), 2}}) {
    SCOPED_TRACE(c.starts_after_two_turns);
    velmdoc::testing::TempDir dir;
    const std::string starts = dir.Join("starts");
    const std::string program = dir.Join("hanging-server");
    ASSERT_TRUE(core::WriteFileAtomic(program,
                                      "#!/bin/sh\necho started >> '" + starts + "'\nexec '" +
                                          kFakeMcp + "' --mode hang-at-start\n",
                                      0755));
    McpServerConfig hanging;
    hanging.name = "hanging";
    hanging.command = program;
    McpTimeouts timeouts;
    timeouts.start = std::chrono::milliseconds(300);
    timeouts.retry_after_time_out = c.retry_after;
    McpHub hub({hanging}, dir.path(), timeouts);

    Listing first = List(hub);
    ASSERT_EQ(first.problems.size(), 1u);
    EXPECT_NE(first.problems[0].find("no answer in time"), std::string::npos) << first.problems[0];
    Listing second = List(hub);
    EXPECT_TRUE(second.problems.empty()) << "already reported";
    EXPECT_TRUE(second.tools.empty());
    std::string started = core::ReadFile(starts).value_or("");
    EXPECT_EQ(std::ranges::count(started, '\n'), c.starts_after_two_turns);
  }
}

}  // namespace
}  // namespace velmdoc::agentservice
