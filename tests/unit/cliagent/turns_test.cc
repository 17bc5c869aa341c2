/*
 * Tests Turns against fake CLIs whose behaviour is chosen by words in the prompt, recording every
 * event through an EventLog sink. Each test builds a fresh Turns with MakeTurns and starts turns
 * with Run({id, runtime, prompt, session}). It waits for the turn's final event and then calls
 * Shutdown, so later events cannot go unseen. The checks cover the events each behaviour produces,
 * and that exactly one final event is sent per turn. They also check that cancelled or overlong
 * turns leave no process behind, and that refused requests start no CLI.
 */
#include "cliagent/turns.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "cli_fixture.h"
#include "cliagent/arguments.h"
#include "core/gofmt.h"

namespace velmdoc::cliagent {
namespace {

using nlohmann::json;
using testing::EventLog;
using testing::FakeCLIs;
using testing::WaitGone;

// Upper bound for every wait, so a turn that never ends fails the test instead of stalling it.
constexpr auto kHangGuard = std::chrono::seconds(60);

class TurnsTest : public ::testing::Test {
 protected:
  // Assigning the new Turns destroys the previous one. max_line sets the longest CLI output line
  // accepted, with kMaxLineBytes as the default.
  Turns& MakeTurns(std::size_t max_line = kMaxLineBytes) {
    turns_ = std::make_unique<Turns>(TurnsOptions{events_.Sink(), clis_.Finder(), max_line});
    return *turns_;
  }
  // Runs one turn to its end and returns every event it sent.
  std::vector<json> RunToEnd(const std::string& runtime, const std::string& prompt,
                             const std::string& session = "") {
    // serial_ gives each turn its own id within the fixture, for example "turn-1", then "turn-2".
    const std::string id = "turn-" + std::to_string(++serial_);
    auto st = turns_->Run({id, runtime, prompt, session});
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
    EXPECT_TRUE(events_.WaitFinal(id, kHangGuard));
    turns_->Shutdown();  // joins the task: nothing can follow the final event unseen
    EXPECT_EQ(events_.FinalCount(id), 1);
    return events_.Events(id);
  }

  FakeCLIs clis_;
  EventLog events_;
  std::unique_ptr<Turns> turns_;
  int serial_ = 0;
};

// Each prompt makes the fake CLI answer differently. The expected list is the complete event
// sequence, from the session event to the single final event.
TEST_F(TurnsTest, EachBehaviourOfTheCLIGivesItsEventsAndOneFinalEvent) {
  const json codex_answer = json::parse(R"([
    {"type":"session","sessionId":"0199a213-81c0-7800-8aa1-bbab2a035a53"},
    {"type":"tool_start","toolId":"item_1","name":"command","input":{"command":"bash -lc ls"}},
    {"type":"tool_result","toolId":"item_1","content":"paper.pdf\n","isError":false},
    {"type":"thinking_delta","text":"Listing the folder."},
    {"type":"text_delta","text":"echo: %s"},
    {"type":"usage","inputTokens":1200,"outputTokens":34},
    {"type":"turn_complete"}])");
  const json claude_answer = json::parse(R"([
    {"type":"session","sessionId":"4f2c7d1e-claude-session"},
    {"type":"thinking_delta","text":"Listing the folder."},
    {"type":"tool_start","toolId":"toolu_1","name":"Bash","input":{"command":"ls"}},
    {"type":"tool_result","toolId":"toolu_1","content":"paper.pdf\n","isError":false},
    {"type":"text_delta","text":"echo: %s"},
    {"type":"usage","inputTokens":1200,"outputTokens":34},
    {"type":"turn_complete"}])");
  // Fills in the text the fake echoes back: the prompt "-p mcp" gives "echo: -p mcp".
  auto answer = [](json events, const std::string& prompt) {
    for (auto& e : events) {
      if (e["type"] == "text_delta") e["text"] = "echo: " + prompt;
    }
    return events;
  };
  struct Case {
    const char* runtime;
    const char* prompt;
    json want;
  };
  // The first prompt has surrounding whitespace that is absent from the expected echo, so it is
  // trimmed before the CLI sees it. Option-like prompts come back as plain text. Non-event "noise"
  // lines are dropped. A crash, a missing final result or a failed start each end with one error
  // event.
  const Case cases[] = {
      {"codex", "  answer: what is BabelDOC?\n", answer(codex_answer, "answer: what is BabelDOC?")},
      {"claude", "answer: what is BabelDOC?", answer(claude_answer, "answer: what is BabelDOC?")},
      {"codex", "--help resume -c x", answer(codex_answer, "--help resume -c x")},
      {"claude", "-p mcp", answer(claude_answer, "-p mcp")},
      {"claude", "stderr", answer(claude_answer, "stderr")},
      {"codex", "noise",
       json::parse(R"([{"type":"session","sessionId":"0199a213-81c0-7800-8aa1-bbab2a035a53"},
                       {"type":"text_delta","text":"after the noise"},
                       {"type":"usage","inputTokens":12,"outputTokens":0},
                       {"type":"turn_complete"}])")},
      {"claude", "noise", json::parse(R"([{"type":"session","sessionId":"4f2c7d1e-claude-session"},
                       {"type":"text_delta","text":"after the noise"},
                       {"type":"turn_complete"}])")},
      {"codex", "crash",
       json::parse(R"([{"type":"session","sessionId":"0199a213-81c0-7800-8aa1-bbab2a035a53"},
                       {"type":"text_delta","text":"half an answer"},
                       {"type":"error","message":"codex 退出异常: signal: aborted"}])")},
      {"claude", "nofinal",
       json::parse(R"([{"type":"session","sessionId":"4f2c7d1e-claude-session"},
                       {"type":"text_delta","text":"an answer without an end"},
                       {"type":"error","message":"claude 未返回最终结果就退出了"}])")},
      {"codex", "fail",
       json::parse(
           R"([{"type":"error","message":"codex 退出异常: exit status 1: Error: Not logged in. Run `codex login` or set CODEX_API_KEY."}])")},
      {"claude", "fail",
       json::parse(
           R"([{"type":"error","message":"claude 退出异常: exit status 1: Not logged in · Please run /login"}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.runtime) + " " + c.prompt);
    // RunToEnd shuts the Turns down, so every case needs a new one.
    MakeTurns();
    EXPECT_EQ(json(RunToEnd(c.runtime, c.prompt)), c.want);
  }
}

// The codex session "undefined" is expected to produce the same arguments as no session. The
// prompt "-x  " reaches the CLI trimmed to "-x".
TEST_F(TurnsTest, ThePromptGoesToStandardInputAndTheSessionOnTheCommandLine) {
  MakeTurns();
  RunToEnd("codex", "-x  ", "undefined");
  MakeTurns();
  RunToEnd("codex", "resume please", "0199a213-81c0");
  MakeTurns();
  RunToEnd("claude", "--dangerously-skip-permissions", "4f2c7d1e");
  auto starts = clis_.Starts();
  ASSERT_EQ(starts.size(), 3u);
  const std::pair<Runtime, const char*> sessions[] = {
      {Runtime::kCodex, ""}, {Runtime::kCodex, "0199a213-81c0"}, {Runtime::kClaude, "4f2c7d1e"}};
  const char* prompts[] = {"-x", "resume please", "--dangerously-skip-permissions"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(starts[i]["args"], json(TurnArguments(sessions[i].first, sessions[i].second)));
    EXPECT_EQ(starts[i]["prompt"], prompts[i]);
  }
}

TEST_F(TurnsTest, AOneMegabyteAnswerArrivesWhole) {
  for (const char* runtime : {"codex", "claude"}) {
    SCOPED_TRACE(runtime);
    MakeTurns();
    auto events = RunToEnd(runtime, "big");
    std::size_t text = 0, deltas = 0;
    for (const auto& e : events) {
      if (e["type"] != "text_delta") continue;
      ++deltas;
      text += e["text"].get<std::string>().size();
    }
    EXPECT_EQ(deltas, 1u);
    // 1 << 20 = 1048576 bytes, all delivered in a single text_delta.
    EXPECT_EQ(text, std::size_t{1} << 20);
    EXPECT_EQ(events.back()["type"], "turn_complete");
  }
}

// The fake writes one line longer than the cap. The turn keeps the session event, ends with an
// error naming the 10485760-byte cap, and the CLI process must be gone within two seconds.
TEST_F(TurnsTest, ALineOverTheCapEndsTheTurnWithAClearErrorAndStopsTheCLI) {
  MakeTurns();
  auto events = RunToEnd("codex", "longline");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "session");
  EXPECT_EQ(events[1], json({{"type", "error"},
                             {"message", "codex 输出的一行超过 10485760 字节，已停止读取"}}));
  auto starts = clis_.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(WaitGone(starts[0]["pid"], std::chrono::seconds(2)));
}

// After a cancel, the final event must be turn_complete and not an error. The fake's process, and
// any grandchild it started, must be gone, even when it ignores SIGTERM or keeps writing.
TEST_F(TurnsTest, CancellingKillsTheWholeTreeAndEndsWithTurnComplete) {
  struct Case {
    const char* runtime;
    const char* prompt;
  };
  const Case cases[] = {
      {"codex", "hang"},         // ignores SIGTERM
      {"claude", "grandchild"},  // a grandchild in a session of its own holds the pipes
      {"codex", "stream"},       // writes without end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    auto& turns = MakeTurns();
    const std::string id = std::string("cancel-") + c.prompt;
    ASSERT_TRUE(turns.Run({id, c.runtime, c.prompt, ""}).has_value());
    ASSERT_TRUE(events_.WaitCount(id, 3, kHangGuard));  // the session and the tool call
    turns.Cancel(id);
    ASSERT_TRUE(events_.WaitFinal(id, kHangGuard));
    turns.Shutdown();
    EXPECT_EQ(events_.Events(id).back(), json({{"type", "turn_complete"}}));
    EXPECT_EQ(events_.FinalCount(id), 1);
    EXPECT_EQ(turns.Running(), 0u);
    auto starts = clis_.Starts();
    ASSERT_FALSE(starts.empty());
    const json& last = starts.back();
    EXPECT_TRUE(WaitGone(last["pid"], std::chrono::seconds(2)));
    // Only the grandchild behaviour records a second pid, and that process must be gone as well.
    if (last.contains("grandchild")) {
      EXPECT_TRUE(WaitGone(last["grandchild"], std::chrono::seconds(2)));
    }
  }
}

// The "busy" turn keeps running, so reusing its id counts as a duplicate. Each refused Run returns
// its error directly, and the start count staying at one shows that no CLI was launched.
TEST_F(TurnsTest, RefusedRequestsStartNothing) {
  auto& turns = MakeTurns();
  ASSERT_TRUE(turns.Run({"busy", "codex", "hang", ""}).has_value());
  struct Case {
    TurnRequest request;
    const char* error;
  };
  // The prompt is blank once trimmed, the id is empty, the session id begins with '-', or the id
  // belongs to a running turn.
  const Case cases[] = {
      {{"t1", "codex", " \t\n ", ""}, "提示词不能为空"},
      {{"", "codex", "hi", ""}, "agent_cli: turn id is empty"},
      {{"t2", "claude", "hi", "-r"}, "agent_cli: invalid session id \"-r\""},
      {{"busy", "codex", "hi", ""}, "agent_cli: turn \"busy\" is already running"},
  };
  for (const auto& c : cases) {
    auto st = turns.Run(c.request);
    ASSERT_FALSE(st.has_value()) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
  }
  // Waiting for busy's first event means its CLI has started before it is cancelled and the starts
  // are counted.
  ASSERT_TRUE(events_.WaitCount("busy", 1, kHangGuard));
  turns.Cancel("busy");
  turns.Shutdown();
  EXPECT_EQ(clis_.Starts().size(), 1u);
  EXPECT_EQ(events_.FinalCount("busy"), 1);
}

// A finder failure makes Run itself fail, prefixed with the system's not-found text. An unknown
// runtime is never looked up: Run accepts it, and the turn ends with a single error event.
TEST_F(TurnsTest, AMissingOrUnknownCLIIsReportedWithTheSystemsTexts) {
  Turns turns({events_.Sink(), [](const std::string& name) -> core::Result<std::string> {
                 EXPECT_EQ(name, "codex") << "only known agents are looked up";
                 return core::Fail(
                     core::Errorf("binary %q not found in PATH or standard directories", name));
               }});
  auto missing = turns.Run({"t1", "codex", "hi", ""});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "无法启动 codex CLI: binary \"codex\" not found in PATH or standard directories");
  ASSERT_TRUE(turns.Run({"t2", "sh", "hi", ""}).has_value());
  ASSERT_TRUE(events_.WaitFinal("t2", kHangGuard));
  turns.Shutdown();
  EXPECT_EQ(json(events_.Events("t2")),
            json::parse(R"([{"type":"error","message":"未知 CLI 引擎: sh"}])"));
}

// Eight turns run at once and are cancelled from separate threads. Each must end with exactly one
// turn_complete, and no process or grandchild may outlive them.
TEST_F(TurnsTest, EightTurnsCancelledAtRandomMomentsLeaveNoProcessAndOneFinalEventEach) {
  auto& turns = MakeTurns();
  std::mt19937 rng(std::random_device{}());
  const char* prompts[] = {"stream", "grandchild", "hang", "stream"};
  std::vector<std::thread> cancellers;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back("many-" + std::to_string(i));
    // A moment counted in events, so it does not depend on the machine's speed: 0 cancels
    // before the CLI may even have started.
    std::size_t after = std::uniform_int_distribution<std::size_t>(0, 12)(rng);
    const std::string mode = prompts[i % 4];
    // Only "stream" keeps sending. The other behaviours send at most three events, so waiting for
    // more would only end at the hang guard.
    if (mode != "stream") after = std::min<std::size_t>(after, 3);  // then it sends no more
    std::string prompt = mode + " " + ids.back();
    // Odd turns use claude and even turns use codex. The prompt carries the id, for example "hang
    // many-2".
    ASSERT_TRUE(turns.Run({ids.back(), i % 2 ? "claude" : "codex", prompt, ""}).has_value());
    // The id is captured by value, because ids.back() changes with the next iteration.
    cancellers.emplace_back([this, &turns, id = ids.back(), after] {
      EXPECT_TRUE(events_.WaitCount(id, after, kHangGuard)) << id;
      turns.Cancel(id);
    });
  }
  // All cancels must be issued before waiting for the final events.
  for (auto& t : cancellers) t.join();
  for (const auto& id : ids) EXPECT_TRUE(events_.WaitFinal(id, kHangGuard)) << id;
  turns.Shutdown();
  for (const auto& id : ids) {
    EXPECT_EQ(events_.FinalCount(id), 1) << id;
    EXPECT_EQ(events_.Events(id).back(), json({{"type", "turn_complete"}})) << id;
  }
  EXPECT_EQ(turns.Running(), 0u);
  for (const auto& start : clis_.Starts()) {
    EXPECT_TRUE(WaitGone(start["pid"], std::chrono::seconds(2))) << start.dump();
    if (start.contains("grandchild")) {
      EXPECT_TRUE(WaitGone(start["grandchild"], std::chrono::seconds(2))) << start.dump();
    }
  }
}

}  // namespace
}  // namespace velmdoc::cliagent
