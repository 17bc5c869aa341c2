/*
 * Checks the private data layout that the agent runs under. Securing a layout resolves symlinks in
 * the root and creates the agent folders as owner-only directories. It refuses a planted link or
 * file at any of those paths and writes nothing through it. The file also checks the lexical
 * path-containment test and the strict three-group version parser and comparison.
 */
#include "agent/layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/version.h"
#include "core/files.h"
#include "support/temp_dir.h"

namespace velmdoc::agent {
namespace {

namespace fs = std::filesystem;

// The data root is given through a directory symlink, and every expected path is built from the
// canonical real folder. Securing must therefore resolve the root before joining the subpaths, so
// the returned layout never names the link.
TEST(LayoutTest, SecuringCreatesPrivateFoldersBelowTheResolvedRoot) {
  testing::TempDir tmp;
  fs::create_directories(tmp.Join("real"));
  fs::create_directory_symlink(tmp.Join("real"), tmp.Join("link"));
  auto secured = SecurePrivateLayout(NewLayout(tmp.Join("link")));
  ASSERT_TRUE(secured) << secured.error().text();
  std::string root = fs::canonical(tmp.Join("real")).string();
  EXPECT_EQ(secured->AppDataDir, root);
  EXPECT_EQ(secured->ProfileDir, root + "/ai/agent/profile");
  EXPECT_EQ(secured->DiscoveryPath, root + "/ai/agent/agent-connection.json");
  // The intermediate folders ai and ai/agent are checked as well as the leaf folders. lstat
  // reports a symlink's own mode rather than its target's, so 0700 here proves a real directory
  // with owner-only read, write and search.
  for (const auto& dir : {secured->ProfileDir, secured->TempDir, secured->WorkspacesDir,
                          root + "/ai", root + "/ai/agent"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  // Securing only prepares folders; the discovery file does not exist until a running service
  // publishes it.
  EXPECT_FALSE(core::Exists(secured->DiscoveryPath));
}

TEST(LayoutTest, APlantedLinkOrFileStopsTheAgentAndNothingIsWrittenThroughIt) {
  // One row per attack: the entry planted below the data folder, whether it is a directory symlink
  // to a sibling folder or a plain file, and the path the error must name.
  struct Case {
    const char* planted;  // below the data folder
    bool as_link;
    const char* refused;  // the path named in the error
  };
  // The rows cover a link at the first level, a link at the deepest folder, and a regular file
  // where a folder belongs; each time the error names the planted entry itself.
  const Case cases[] = {{"ai", true, "ai"},
                        {"ai/agent/profile", true, "ai/agent/profile"},
                        {"ai/agent/tmp", false, "ai/agent/tmp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    testing::TempDir tmp;
    std::string data = tmp.Join("data");
    std::string planted = data + "/" + c.planted;
    // Only the parent is created, so the planted entry is the one thing in the way.
    fs::create_directories(fs::path(planted).parent_path());
    // The link target; if it is still empty at the end, nothing was created through the link.
    fs::create_directories(tmp.Join("elsewhere"));
    if (c.as_link) {
      fs::create_directory_symlink(tmp.Join("elsewhere"), planted);
    } else {
      testing::WriteAll(planted, "x");
    }
    auto secured = SecurePrivateLayout(NewLayout(data));
    ASSERT_FALSE(secured);
    // The expected path starts from the canonical data root, as in the first test.
    std::string path = fs::canonical(data).string() + "/" + c.refused;
    EXPECT_EQ(secured.error().text(),
              "claude runtime: private directory \"" + path + "\" is not a non-symlink directory");
    EXPECT_TRUE(fs::is_empty(tmp.Join("elsewhere")));
  }
}

// Containment is decided on normalised path text, not on the file system. "/a/b/..c" stays inside
// because "..c" is an ordinary name, while "/a/b/c/../d" reduces to "/a/b/d". "/a/b/../c" reduces
// to "/a/c" and leaves the root. "/a/bc" shares the prefix text but not a whole component, and a
// relative path is refused.
TEST(LayoutTest, PathWithinRootIsLexical) {
  EXPECT_TRUE(PathWithinRoot("/a/b", "/a/b"));
  EXPECT_TRUE(PathWithinRoot("/a/b", "/a/b/..c"));
  EXPECT_TRUE(PathWithinRoot("/a/b/", "/a/b/c/../d"));
  EXPECT_FALSE(PathWithinRoot("/a/b", "/a/b/../c"));
  EXPECT_FALSE(PathWithinRoot("/a/b", "/a/bc"));
  EXPECT_FALSE(PathWithinRoot("/a/b", "relative"));
}

TEST(VersionTest, ThreeGroupsWithoutLeadingZeros) {
  EXPECT_TRUE(ResourceVersionGreater("1.2.10", "1.2.9"));
  EXPECT_FALSE(ResourceVersionGreater("1.2.9", "1.2.10"));
  EXPECT_FALSE(ResourceVersionGreater("1.2.3", "1.2.3"));
  EXPECT_FALSE(ResourceVersionGreater("2.0.0", "1.2"));
  EXPECT_TRUE(ParseSimpleVersion("0.10.0"));
  for (const char* bad : {"01.2.3", "1.2", "1.2.3.4", "1.2.x", " 1.2.3", "1..3"}) {
    auto v = ParseSimpleVersion(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().text(),
              std::string("claude runtime: invalid resource version \"") + bad + "\"");
  }
  // A group too large for the number type is refused, and the error adds the conversion's own
  // reason after ": ".
  auto huge = ParseSimpleVersion("1.2.99999999999999999999");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().text().starts_with(
      "claude runtime: invalid resource version \"1.2.99999999999999999999\": "));
}

}  // namespace
}  // namespace velmdoc::agent
