/*
 * Tests the Normaliser, which takes one parsed JSON line at a time from a Codex or Claude CLI and
 * returns zero or more turn events in a shared shape. It also remembers whether a final line was
 * seen and what the turn's failure message is. Lines of an unexpected shape, or from the other
 * agent, produce nothing rather than an error.
 */
#include "cliagent/normalise.h"

#include <gtest/gtest.h>

namespace velmdoc::cliagent {
namespace {

using nlohmann::json;

// events is the JSON array expected from all lines together; final_seen and failure are the state
// left after the last line.
struct Case {
  const char* name;
  Runtime runtime;
  std::vector<const char*> lines;
  const char* events;  // the JSON list of every event, in order
  bool final_seen;
  const char* failure;
};

// Feeds the lines in order into one Normaliser, so state from earlier lines, such as text already
// streamed, affects later ones.
std::vector<json> FeedAll(Normaliser& n, const std::vector<const char*>& lines) {
  std::vector<json> all;
  for (const char* line : lines) {
    for (auto& e : n.Line(json::parse(line))) all.push_back(std::move(e));
  }
  return all;
}

TEST(NormaliserTest, MapsEachAgentsLinesToTurnEvents) {
  // Codex usage counts are truncated toward zero (12.9 gives 12, -2.5 gives -2), and a missing or
  // non-numeric count becomes 0. A nonzero exit_code makes a tool_result an error, MCP tool names
  // become server/tool, and failure keeps the turn.failed message rather than the earlier error
  // line's.
  const Case cases[] = {
      {"codex session, answer and usage",
       Runtime::kCodex,
       {R"({"type":"thread.started","thread_id":"t-1"})", R"({"type":"turn.started"})",
        R"({"type":"item.completed","item":{"id":"i","type":"agent_message","text":"Hi"}})",
        R"({"type":"turn.completed","usage":{"input_tokens":12,"output_tokens":3}})"},
       R"([{"type":"session","sessionId":"t-1"},{"type":"text_delta","text":"Hi"},
           {"type":"usage","inputTokens":12,"outputTokens":3}])",
       true,
       ""},
      {"codex counts are truncated and default to zero",
       Runtime::kCodex,
       {R"({"type":"turn.completed","usage":{"input_tokens":12.9}})",
        R"({"type":"turn.completed","usage":{"input_tokens":-2.5,"output_tokens":"7"}})"},
       R"([{"type":"usage","inputTokens":12,"outputTokens":0},
           {"type":"usage","inputTokens":-2,"outputTokens":0}])",
       true,
       ""},
      {"codex empty texts and foreign shapes give nothing",
       Runtime::kCodex,
       {R"({"type":"thread.started","thread_id":""})", R"({"type":"thread.started","thread_id":5})",
        R"({"type":"item.completed","item":{"type":"agent_message","text":""}})",
        R"({"type":"item.completed","item":"agent_message"})", R"({"type":7})", R"([1,2])",
        R"({"type":"turn.completed","usage":[1]})"},
       "[]",
       true,
       ""},
      {"codex commands and reasoning become tool lines and thinking",
       Runtime::kCodex,
       {R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"ls","status":"in_progress"}})",
        R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"ls","aggregated_output":"a\n","exit_code":2,"status":"completed"}})",
        R"({"type":"item.completed","item":{"id":"m1","type":"mcp_tool_call","server":"zotero","tool":"search","arguments":{"q":"x"},"result":{"n":1},"status":"completed"}})",
        R"({"type":"item.completed","item":{"id":"r1","type":"reasoning","text":"Thinking."}})"},
       R"([{"type":"tool_start","toolId":"c1","name":"command","input":{"command":"ls"}},
           {"type":"tool_result","toolId":"c1","content":"a\n","isError":true},
           {"type":"tool_start","toolId":"m1","name":"zotero/search","input":{"q":"x"}},
           {"type":"tool_result","toolId":"m1","content":{"n":1},"isError":false},
           {"type":"thinking_delta","text":"Thinking."}])",
       false,
       ""},
      {"codex failure is remembered, not sent",
       Runtime::kCodex,
       {R"({"type":"error","message":"stream disconnected"})",
        R"({"type":"turn.failed","error":{"message":"401 Unauthorized"}})"},
       "[]",
       true,
       "401 Unauthorized"},
      {"claude session, thinking, tool use and one text",
       Runtime::kClaude,
       {R"({"type":"system","subtype":"init","session_id":"s-9"})",
        R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"Hmm"},{"type":"tool_use","id":"tu","name":"Read","input":{"file":"a"}},{"type":"text","text":"Done"},"junk",{"type":"text","text":""}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu","content":"body","is_error":true}]}})"},
       R"([{"type":"session","sessionId":"s-9"},{"type":"thinking_delta","text":"Hmm"},
           {"type":"tool_start","toolId":"tu","name":"Read","input":{"file":"a"}},
           {"type":"text_delta","text":"Done"},
           {"type":"tool_result","toolId":"tu","content":"body","isError":true}])",
       false,
       ""},
      {"claude result repeats streamed text: only its usage is sent",
       Runtime::kClaude,
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"Answer"}]}})",
        R"({"type":"result","subtype":"success","result":"Answer","usage":{"input_tokens":5,"output_tokens":9.7}})"},
       R"([{"type":"text_delta","text":"Answer"},{"type":"usage","inputTokens":5,"outputTokens":9}])",
       true,
       ""},
      {"claude result is the answer when nothing was streamed",
       Runtime::kClaude,
       {R"({"type":"result","result":"Only here"})"},
       R"([{"type":"text_delta","text":"Only here"}])",
       true,
       ""},
      {"claude authentication failure is the turn's failure, not its answer",
       Runtime::kClaude,
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"Not logged in · Please run /login"}]},"error":"authentication_failed"})",
        R"({"type":"result","subtype":"success","is_error":true,"result":"Not logged in · Please run /login"})"},
       "[]",
       true,
       "Not logged in · Please run /login"},
      {"claude lines of the other agent are ignored",
       Runtime::kClaude,
       {R"({"type":"thread.started","thread_id":"t"})",
        R"({"type":"item.completed","item":{"type":"agent_message","text":"x"}})"},
       "[]",
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Normaliser n(c.runtime);
    // A Claude result line repeats the streamed text, so its text is sent only when no text_delta
    // came before, while its usage is still sent. An assistant line marked authentication_failed,
    // or a result with is_error, sets failure instead of emitting text. Comparing as JSON arrays
    // checks both the order and each event's exact fields.
    EXPECT_EQ(json(FeedAll(n, c.lines)), json::parse(c.events));
    // final_seen is set by Codex turn.completed and failure lines and by a Claude result line, not
    // by content lines.
    EXPECT_EQ(n.final_seen(), c.final_seen);
    EXPECT_EQ(n.failure(), c.failure);
  }
}

}  // namespace
}  // namespace velmdoc::cliagent
