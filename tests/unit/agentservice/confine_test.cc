// File tools reach only what the user attached.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "agentservice/tools.h"
#include "core/files.h"
#include "support/temp_dir.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

// Throwing makes a missing tool fail the test instead of returning a dangling reference.
const Tool& Find(const std::vector<Tool>& tools, const std::string& name) {
  for (const auto& t : tools) {
    if (t.spec.name == name) return t;
  }
  throw std::runtime_error("no tool " + name);
}

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core::MakeDirs(dir_.Join("attached/sub"), 0700));
    ASSERT_TRUE(core::MakeDirs(dir_.Join("outside"), 0700));
    std::ofstream(dir_.Join("attached/notes.md")) << "inside text";
    std::ofstream(dir_.Join("attached/sub/deep.txt")) << "deep text";
    std::ofstream(dir_.Join("outside/secret.txt")) << "secret text";
    std::ofstream(dir_.Join("single.txt")) << "single file";
    // The fixture has a file link and a folder link that both point outside, plus a relative link
    // that stays inside. The roots are one folder and one single file.
    ASSERT_EQ(
        ::symlink(dir_.Join("outside/secret.txt").c_str(), dir_.Join("attached/link.txt").c_str()),
        0);
    ASSERT_EQ(::symlink(dir_.Join("outside").c_str(), dir_.Join("attached/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink("notes.md", dir_.Join("attached/inner-link.md").c_str()), 0);
    files_ = Confinement::FromPaths({dir_.Join("attached"), dir_.Join("single.txt")});
  }

  ToolOutput Run(const std::string& tool, const json& input) {
    // The ToolEnv gives the tools only the confinement; its other fields are left empty or null.
    ToolEnv env{core::Context::Background(), &files_, "", nullptr};
    return Find(tools_, tool).run(env, input);
  }

  testing::TempDir dir_;
  Confinement files_;
  std::vector<Tool> tools_ = BuiltinTools();
};

TEST_F(ConfinementTest, ReadsOnlyAttachedFiles) {
  struct Case {
    std::string path;
    bool allowed;
    std::string expect;
  };
  // Relative paths resolve against the attached folder, and absolute paths are accepted once their
  // ".." parts normalise inside a root. A single-file root admits only that file, so escaping
  // through it with ".." fails. Every link is refused, even inner-link.md, which points at
  // notes.md. An empty path is refused too.
  std::vector<Case> cases = {
      {"notes.md", true, "inside text"},
      {"sub/deep.txt", true, "deep text"},
      {dir_.Join("attached/sub/../notes.md"), true, "inside text"},
      {dir_.Join("single.txt"), true, "single file"},
      {"../../etc/passwd", false, ""},
      {"../outside/secret.txt", false, ""},
      {"/etc/passwd", false, ""},
      {dir_.Join("outside/secret.txt"), false, ""},
      {"link.txt", false, ""},
      {"linkdir/secret.txt", false, ""},
      {"inner-link.md", false, ""},
      {dir_.Join("single.txt/../outside/secret.txt"), false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ToolOutput out = Run("read_file", {{"path", c.path}});
    EXPECT_EQ(out.is_error, !c.allowed) << out.content;
    if (c.allowed) EXPECT_NE(out.content.find(c.expect), std::string::npos);
    // The secret must not appear in any output, not even in an error message.
    EXPECT_EQ(out.content.find("secret text"), std::string::npos);
  }
}

TEST_F(ConfinementTest, WritesStayInsideAndNeverFollowALink) {
  struct Case {
    std::string path;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{"sub/new.md", true},
                                         {"link.txt", false},
                                         {"linkdir/planted.md", false},
                                         {"../outside/planted.md", false}}) {
    SCOPED_TRACE(c.path);
    // Writing through a link must fail whether the link names a file or a folder, as must a ".."
    // path.
    EXPECT_EQ(Run("write_file", {{"path", c.path}, {"content", "written"}}).is_error, !c.allowed);
  }
  EXPECT_TRUE(core::Exists(dir_.Join("attached/sub/new.md")));
  EXPECT_FALSE(core::Exists(dir_.Join("outside/planted.md")));
  std::ifstream secret(dir_.Join("outside/secret.txt"));
  // The file a link points to must still hold its original text after the refused write.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret text");
}

TEST_F(ConfinementTest, SearchFindsTextInsideAndDoesNotWalkThroughLinks) {
  // The upper-case query finds lower-case lines, so the search ignores case. Hits are shown as
  // name:line: text. Asking to search a path outside the roots is an error.
  ToolOutput found = Run("search_files", {{"query", "TEXT"}});
  ASSERT_FALSE(found.is_error) << found.content;
  EXPECT_NE(found.content.find("notes.md:1: inside text"), std::string::npos) << found.content;
  EXPECT_NE(found.content.find("deep.txt:1: deep text"), std::string::npos);
  EXPECT_EQ(found.content.find("secret"), std::string::npos);
  EXPECT_TRUE(Run("search_files", {{"query", "text"}, {"path", dir_.Join("outside")}}).is_error);
}

}  // namespace
}  // namespace velmdoc::agentservice
