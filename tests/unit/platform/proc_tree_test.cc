/*
 * Tests reading the process tree: parsing the parent pid from a stat line, and listing a process's
 * descendants.
 */
#include "platform/linux/proc_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace velmdoc::platform::proc {
namespace {

// The command name can hold spaces and parentheses, so the parser starts after the last ")" in the
// line, expects the state field, then reads the parent as the next field.
TEST(ProcTreeTest, ParentIsReadAfterTheLastParenthesisOfTheName) {
  struct Case {
    const char* name;
    const char* stat;
    std::optional<pid_t> parent;
  };
  // In "9 (x) S 5) Z 3 9) S 8 9" the last ")" follows the second 9, leaving "S 8 9": state S,
  // parent 8.
  const Case cases[] = {
      {"plain", "1234 (bash) S 1 1234 1234 0 -1", 1},
      {"name with spaces and parentheses", "77 (a) b) (c) R 42 77 0", 42},
      {"name that looks like fields", "9 (x) S 5) Z 3 9) S 8 9", 8},
      {"kernel thread under no one", "2 (kthreadd) S 0 0 0", 0},
      {"parent is the last field", "10 (sh) S 4", 4},
      {"empty", "", std::nullopt},
      {"name not closed", "12 (cut", std::nullopt},
      {"no parent", "12 (x) S", std::nullopt},
      {"parent not a number", "12 (x) S abc 1", std::nullopt},
      {"state missing", "12 (x)  7 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParentFromStat(c.stat), c.parent);
  }
}

// Descendants of the parent include this process but not the parent itself.
TEST(ProcTreeTest, ThisProcessIsAmongItsParentsDescendants) {
  auto under_parent = Descendants(::getppid());
  EXPECT_NE(std::find(under_parent.begin(), under_parent.end(), ::getpid()), under_parent.end());
  EXPECT_EQ(std::find(under_parent.begin(), under_parent.end(), ::getppid()), under_parent.end());
}

}  // namespace
}  // namespace velmdoc::platform::proc
