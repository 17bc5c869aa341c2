/*
 * Tests finding an agent CLI executable and caching its version. FindCLIExecutable checks the
 * search path first and then install folders under the user's home, such as npm, nvm and
 * ~/.local/bin, reading variables through an injected lookup. VersionCache runs a probe once per
 * path and keeps each answer, failures included, for sixty seconds, measured with an injected
 * clock.
 */
#include "cliagent/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "cli_fixture.h"
#include "support/temp_dir.h"

namespace velmdoc::cliagent {
namespace {

namespace fs = std::filesystem;
using velmdoc::testing::TempDir;
using velmdoc::testing::WriteAll;

// Wraps a fixed map as the environment lookup, so tests never read the real process environment.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Creates a script with the given mode, making parent folders first; mode 0644 gives a file that
// exists but cannot run.
void Executable(const std::string& path, mode_t mode = 0755) {
  fs::create_directories(fs::path(path).parent_path());
  WriteAll(path, "#!/bin/sh\n");
  chmod(path.c_str(), mode);
}

TEST(FindCLIExecutableTest, SearchPathFirstThenTheUsersInstallFolders) {
  TempDir root;
  const std::string home = root.Join("home");
  const std::string bin = root.Join("bin");
  Executable(root.Join("relative/codex"));
  Executable(home + "/.local/bin/codex");
  Executable(home + "/.npm-global/bin/codex");
  Executable(home + "/.nvm/versions/node/v9.11.0/bin/claude");
  Executable(home + "/.nvm/versions/node/v22.3.0/bin/claude");
  Executable(home + "/.nvm/versions/node/v20.11.0/bin/claude");
  Executable(root.Join("prefix/bin/claude"));
  fs::create_directories(bin + "/codex");  // a directory is never the answer
  Executable(bin + "/claude", 0644);       // neither is a file that cannot run

  struct Case {
    const char* name;
    const char* program;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // In the first case, PATH holds a relative entry and a bin folder whose codex is a directory, so
  // the search falls through to home folders, where npm's comes ahead of ~/.local/bin. In the nvm
  // case v22.3.0 must beat v9.11.0, so versions are compared by number, not as text.
  const Case cases[] = {
      {"npm's folder beats ~/.local/bin; relative and non-executable entries are skipped",
       "codex",
       {{"HOME", home}, {"PATH", "relative:" + bin}},
       home + "/.npm-global/bin/codex"},
      {"the search path wins",
       "codex",
       {{"HOME", home}, {"PATH", root.Join("nothing") + ":" + home + "/.local/bin"}},
       home + "/.local/bin/codex"},
      {"the newest nvm node version",
       "claude",
       {{"HOME", home}, {"PATH", bin}},
       home + "/.nvm/versions/node/v22.3.0/bin/claude"},
      {"the configured npm prefix",
       "claude",
       {{"HOME", home}, {"NPM_CONFIG_PREFIX", root.Join("prefix")}},
       root.Join("prefix/bin/claude")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = FindCLIExecutable(c.program, Env(c.env));
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(*found, c.want);
  }
}

TEST(FindCLIExecutableTest, NpmrcPrefixAndNotFound) {
  TempDir root;
  const std::string home = root.Join("home");
  fs::create_directories(home);
  // The .npmrc prefix starts with ~, which must be expanded to HOME; the line starting with ; is
  // skipped.
  WriteAll(home + "/.npmrc", "; comment\nprefix = ~/npm-packages\n");
  Executable(home + "/npm-packages/bin/codex");
  EXPECT_EQ(FindCLIExecutable("codex", Env({{"HOME", home}})).value_or(""),
            home + "/npm-packages/bin/codex");

  // A relative name and an empty name are not found either, and each fails with kErrCLINotFound.
  for (const char* name : {"claude", "../claude", ""}) {
    auto missing = FindCLIExecutable(name, Env({{"HOME", home}, {"PATH", home}}));
    ASSERT_FALSE(missing.has_value()) << name;
    EXPECT_TRUE(missing.error().Is(kErrCLINotFound));
  }
  EXPECT_EQ(FindCLIExecutable("claude", Env({})).error().text(),
            "binary \"claude\" not found in PATH or standard directories");
}

TEST(VersionCacheTest, AnswersAndFailuresAreKeptForSixtySeconds) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::map<std::string, int> runs;
  VersionCache cache(
      [&runs](const std::string& path) -> core::Result<std::string> {
        ++runs[path];
        if (path == "/broken") return core::Fail(core::Error("exit status 2"));
        return "v" + std::to_string(runs[path]);
      },
      [&now] { return now; });
  EXPECT_EQ(cache.Probe("/ok").value_or(""), "v1");
  EXPECT_EQ(cache.Probe("/broken").error().text(), "exit status 2");
  // At 59 seconds both cached entries answer without running the probe; at exactly 60 the /ok
  // entry is stale, so the probe runs again and gives "v2".
  now += std::chrono::seconds(59);
  EXPECT_EQ(cache.Probe("/ok").value_or(""), "v1");
  EXPECT_FALSE(cache.Probe("/broken").has_value());
  EXPECT_EQ(runs, (std::map<std::string, int>{{"/ok", 1}, {"/broken", 1}}));
  now += std::chrono::seconds(1);
  EXPECT_EQ(cache.Probe("/ok").value_or(""), "v2");
  EXPECT_EQ(runs["/broken"], 1);
}

TEST(VersionCacheTest, RunsTheCLIOnceAndKeepsItsFirstLine) {
  testing::FakeCLIs clis;
  // The default cache runs the real binary; the fake CLI logs each start, so two starts over three
  // rounds show one run per path.
  VersionCache cache;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cache.Probe(clis.Path("codex")).value_or(""), "codex-cli 0.177.3");
    EXPECT_EQ(cache.Probe(clis.Path("claude")).value_or(""), "2.1.349 (Claude Code)");
  }
  EXPECT_EQ(clis.Starts().size(), 2u);
  auto missing = cache.Probe(clis.dir() + "/absent");
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace velmdoc::cliagent
