/*
 * Checks how agent turn command lines are built and guarded. TurnArguments gives each runtime's
 * fixed flags and, for a real session ID, the resume form. CheckSessionID and ParseRuntime reject
 * anything outside a narrow accepted form.
 */
#include "cliagent/arguments.h"

#include <gtest/gtest.h>

namespace velmdoc::cliagent {
namespace {

using Args = std::vector<std::string>;

TEST(TurnArgumentsTest, NewAndResumedSessionsPerAgent) {
  struct Case {
    Runtime runtime;
    const char* session;
    Args want;
  };
  // An empty session and the literal "undefined" both mean no session, so neither adds a resume
  // argument; Codex puts resume and the ID right after "exec", while Claude appends --resume and
  // the ID last.
  const Case cases[] = {
      {Runtime::kCodex, "", {"exec", "--json", "--skip-git-repo-check", "-"}},
      {Runtime::kCodex, "undefined", {"exec", "--json", "--skip-git-repo-check", "-"}},
      {Runtime::kCodex,
       "0199a213-81c0",
       {"exec", "resume", "0199a213-81c0", "--json", "--skip-git-repo-check", "-"}},
      {Runtime::kClaude, "", {"-p", "--verbose", "--output-format=stream-json"}},
      {Runtime::kClaude, "undefined", {"-p", "--verbose", "--output-format=stream-json"}},
      {Runtime::kClaude,
       "4f2c7d1e",
       {"-p", "--verbose", "--output-format=stream-json", "--resume", "4f2c7d1e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(RuntimeID(c.runtime)) + " " + c.session);
    EXPECT_EQ(TurnArguments(c.runtime, c.session), c.want);
  }
}

TEST(TurnArgumentsTest, OnlyPlainSessionIDsAreAccepted) {
  // IDs that start with a dash or contain a space or a semicolon are refused with
  // kErrInvalidSessionID, so a session value cannot pass as a flag; a 129-character ID is refused
  // as well.
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"undefined", true},
      {"0199a213-81c0-7800-8aa1-bbab2a035a53", true},
      {"thread_name.v2", true},
      {"--dangerously-bypass-approvals-and-sandbox", false},
      {"-c", false},
      {"abc def", false},
      {"id;rm", false},
      {"\xe4\xbc\x9a\xe8\xaf\x9d", false},
  };
  for (const auto& [id, ok] : cases) {
    auto st = CheckSessionID(id);
    EXPECT_EQ(st.has_value(), ok) << id;
    if (!ok) {
      EXPECT_TRUE(st.error().Is(kErrInvalidSessionID));
    }
  }
  EXPECT_FALSE(CheckSessionID(std::string(129, 'a')).has_value());
}

TEST(TurnArgumentsTest, RuntimeIDsAreExact) {
  EXPECT_EQ(ParseRuntime("codex"), Runtime::kCodex);
  EXPECT_EQ(ParseRuntime("claude"), Runtime::kClaude);
  // Matching is exact and case-sensitive, with no trimming.
  for (const char* other : {"builtin", "Codex", " codex", "sh", ""}) {
    EXPECT_FALSE(ParseRuntime(other).has_value()) << other;
  }
}

}  // namespace
}  // namespace velmdoc::cliagent
