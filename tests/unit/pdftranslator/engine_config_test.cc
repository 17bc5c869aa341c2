/*
 * Tests how an engine launch is resolved from the search roots. An override from the environment
 * is tried first, then a development script with its interpreter, then the packaged binaries, and
 * last a built-in executable beside the program. They also check which working folder counts as a
 * trusted root, the exact error texts, and where cache and log paths go. The fixture builds a temp
 * tree with the working, checkout and executable folders, and keeps HOME in a temp home. It scopes
 * the override variable to nullopt so the host's setting cannot leak into the cases.
 */
#include "pdftranslator/engine_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "pdftranslator/types.h"
#include "platform/host.h"
#include "support/temp_dir.h"

namespace velmdoc::pdftranslator {
namespace {

// Three search roots in a temp tree, and helpers to place engines in them.
class EngineResolutionTest : public ::testing::Test {
 protected:
  // The executable folder is nested inside the checkout, the layout a build inside the checkout
  // produces.
  EngineResolutionTest() {
    paths_.working_dir = tree_.Join("wd");
    paths_.module_root = tree_.Join("checkout");
    paths_.exe_dir = tree_.Join("checkout/build/bin");
    for (const auto& d : {paths_.working_dir, paths_.module_root, paths_.exe_dir}) {
      EXPECT_TRUE(core::MakeDirs(d));
    }
  }

  // Creates the parent folders, writes a one-byte file and returns the path, so callers can keep
  // it as the expected result.
  std::string Touch(const std::string& path) {
    EXPECT_TRUE(core::MakeDirs(core::DirName(path)));
    testing::WriteAll(path, "x");
    return path;
  }
  // Lays out engines/<kind>/main.py; with_venv also adds the .venv interpreter that a script needs
  // to be usable.
  std::string Script(const std::string& root, const std::string& kind, bool with_venv) {
    std::string dir = root + "/engines/" + kind;
    if (with_venv) Touch(dir + "/.venv/bin/python");
    return Touch(dir + "/main.py");
  }
  // The packaged binary sits under a folder named for the host platform.
  std::string Binary(const std::string& root) {
    return Touch(root + "/engines/PDFMathTranslate-Next/" + HostPlatformFolder() +
                 "/pdfmathtranslate-next/pdfmathtranslate-next");
  }

  testing::TempHome home_;
  testing::TempDir tree_;
  testing::ScopedEnv override_{kEngineBinaryPathEnv, std::nullopt};
  EngineSearchPaths paths_;
};

TEST_F(EngineResolutionTest, PlatformFolderIsTheHosts) {
  EXPECT_EQ(HostPlatformFolder(),
            std::string(platform::HostOS()) + "-" + std::string(platform::HostArch()));
}

// A usable script in the module root beats a packaged binary in the working folder; the launch
// then carries script and interpreter but no binary.
TEST_F(EngineResolutionTest, OverrideFirstThenDevelopmentScriptThenExecutables) {
  std::string script = Script(paths_.module_root, "PDFMathTranslate-Next", true);
  Binary(paths_.working_dir);
  auto launch = ResolveEngineLaunch(paths_, kEngineKindNext);
  ASSERT_TRUE(launch) << launch.error().text();
  EXPECT_EQ(launch->ScriptPath, script);
  EXPECT_EQ(launch->PythonPath,
            paths_.module_root + "/engines/PDFMathTranslate-Next/.venv/bin/python");
  EXPECT_TRUE(launch->BinaryPath.empty());

  std::string override_path = Touch(tree_.Join("override/engine"));
  // With the override set, the same paths resolve to the override binary and no script.
  testing::ScopedEnv env(kEngineBinaryPathEnv, override_path);
  launch = ResolveEngineLaunch(paths_, kEngineKindNext);
  ASSERT_TRUE(launch) << launch.error().text();
  EXPECT_EQ(launch->BinaryPath, override_path);
  EXPECT_TRUE(launch->ScriptPath.empty());
}

// The CMakePresets.json files mark checkout roots. The working folder is kept, and a module root
// found, only when it lies in the checkout the executable was built from. Through a symlink,
// "alias" names the same checkout.
TEST_F(EngineResolutionTest, WorkingFolderCountsOnlyInTheCheckoutThatBuiltTheExecutable) {
  Touch(tree_.Join("checkout/CMakePresets.json"));
  Touch(tree_.Join("other/CMakePresets.json"));
  ASSERT_TRUE(core::MakeDirs(tree_.Join("checkout/sub")));
  ASSERT_TRUE(core::MakeDirs(tree_.Join("other/sub")));
  ASSERT_TRUE(core::MakeDirs(tree_.Join("plain")));
  ASSERT_EQ(::symlink(tree_.Join("checkout").c_str(), tree_.Join("alias").c_str()), 0);
  struct Case {
    const char* name;
    const char* working_dir;
    const char* built_from;  // relative to the tree; "" for unknown
    bool trusted;
  };
  const Case cases[] = {
      {"inside the building checkout", "checkout/sub", "checkout", true},
      {"the checkout named through a link", "checkout", "alias", true},
      {"another checkout", "other/sub", "checkout", false},
      {"no checkout at all", "plain", "checkout", false},
      {"build folder unknown", "checkout/sub", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty built_from passes "" to For, the case where the build folder is unknown.
    std::string built = *c.built_from ? tree_.Join(c.built_from) : "";
    auto paths = EngineSearchPaths::For(tree_.Join(c.working_dir), paths_.exe_dir, built);
    EXPECT_EQ(paths.exe_dir, paths_.exe_dir);
    EXPECT_EQ(paths.working_dir, c.trusted ? tree_.Join(c.working_dir) : "");
    // The module root is empty exactly when the working folder is not trusted.
    EXPECT_EQ(paths.module_root.empty(), !c.trusted);
  }
}

// The first script found without an interpreter stops the script search. The complete script in
// the module root is never tried, and resolution falls through to the binary in exe_dir.
TEST_F(EngineResolutionTest, ScriptWithoutInterpreterEndsTheScriptSearch) {
  Script(paths_.working_dir, "PDFMathTranslate-Next", false);
  Script(paths_.module_root, "PDFMathTranslate-Next", true);  // never reached
  EXPECT_FALSE(ResolveEngineScript(paths_, kEngineKindNext).has_value());

  std::string binary = Binary(paths_.exe_dir);
  auto launch = ResolveEngineLaunch(paths_, kEngineKindNext);
  ASSERT_TRUE(launch) << launch.error().text();
  EXPECT_EQ(launch->BinaryPath, binary);
}

TEST_F(EngineResolutionTest, BinaryCandidatesInOrder) {
  struct Case {
    const char* name;
    bool override_is_dir;
    bool override_is_file;
    bool in_working_dir;
    bool in_module_root;
    const char* want;  // "override", "wd", "module", or nullptr for the error
  };
  const Case cases[] = {
      {"override file wins", false, true, true, true, "override"},
      {"override directory is skipped", true, false, false, true, "module"},
      {"working dir before checkout", false, false, true, true, "wd"},
      {"nothing", true, false, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh tree, so files from one case cannot satisfy another.
    testing::TempDir tree;
    // No data directory: only the three folders of the cases are searched.
    EngineSearchPaths paths{tree.Join("wd"), tree.Join("checkout"), tree.Join("bin"), ""};
    std::string override_path = tree.Join("override/engine");
    // An override path that is a folder does not count, and the search moves on to the next
    // candidate.
    if (c.override_is_dir) {
      ASSERT_TRUE(core::MakeDirs(override_path));
    }
    if (c.override_is_file) Touch(override_path);
    std::string wd = c.in_working_dir ? Binary(paths.working_dir) : "";
    std::string module = c.in_module_root ? Binary(paths.module_root) : "";
    testing::ScopedEnv env(kEngineBinaryPathEnv, override_path);

    auto launch = ResolveEngineLaunch(paths, kEngineKindNext);
    if (c.want == nullptr) {
      ASSERT_FALSE(launch);
      EXPECT_EQ(launch.error().text(),
                "pdftranslator: packaged Next binary (slot r-6g) not found; build with "
                "engines/PDFMathTranslate-Next/build.sh or install resources");
      continue;
    }
    ASSERT_TRUE(launch) << launch.error().text();
    // Maps each case's label to the path that was actually created.
    std::string want = std::string(c.want) == "override" ? override_path
                       : std::string(c.want) == "wd"     ? wd
                                                         : module;
    EXPECT_EQ(launch->BinaryPath, want);
  }
}

TEST_F(EngineResolutionTest, BuiltInEngineBesideTheExecutableComesLast) {
  // A built-in engine beside the executable is the last candidate, and it counts only once it is
  // executable (mode 0755).
  std::string built_in = Touch(paths_.exe_dir + "/velmdoc-engine");
  // Not executable: not an engine.
  EXPECT_FALSE(ResolveEngineLaunch(paths_, kEngineKindNext));
  ASSERT_EQ(::chmod(built_in.c_str(), 0755), 0);
  auto launch = ResolveEngineLaunch(paths_, kEngineKindNext);
  ASSERT_TRUE(launch) << launch.error().text();
  EXPECT_EQ(launch->BinaryPath, built_in);
  EXPECT_TRUE(launch->BuiltIn);
  // Only for Next, and every earlier candidate wins over it.
  EXPECT_FALSE(ResolveEngineLaunch(paths_, kEngineKindClassic));
  std::string packaged = Binary(paths_.module_root);
  auto binary = ResolveEngineLaunch(paths_, kEngineKindNext);
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->BinaryPath, packaged);
  EXPECT_FALSE(binary->BuiltIn);
  // A usable development script in the working folder in turn beats the packaged binary.
  std::string script = Script(paths_.working_dir, "PDFMathTranslate-Next", true);
  auto dev = ResolveEngineLaunch(paths_, kEngineKindNext);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->ScriptPath, script);
}

// Choosing the built-in kind ignores the override, the scripts (including one named
// velmdoc-engine) and the packaged binary. The error names exe_dir as the only place searched.
TEST_F(EngineResolutionTest, ChoosingTheBuiltInEngineResolvesOnlyTheExecutableBesideVelmdoc) {
  // Every other engine is present and would win for Next.
  Script(paths_.working_dir, "PDFMathTranslate-Next", true);
  Script(paths_.working_dir, "velmdoc-engine", true);
  Binary(paths_.module_root);
  std::string override_path = Touch(tree_.Join("override/engine"));
  testing::ScopedEnv env(kEngineBinaryPathEnv, override_path);
  auto missing = ResolveEngineLaunch(paths_, kEngineKindBuiltIn);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "pdftranslator: built-in engine velmdoc-engine not found beside " + paths_.exe_dir);

  std::string built_in = Touch(paths_.exe_dir + "/velmdoc-engine");
  ASSERT_EQ(::chmod(built_in.c_str(), 0755), 0);
  auto launch = ResolveEngineLaunch(paths_, kEngineKindBuiltIn);
  ASSERT_TRUE(launch) << launch.error().text();
  EXPECT_EQ(launch->BinaryPath, built_in);
  EXPECT_TRUE(launch->BuiltIn);
  EXPECT_TRUE(launch->ScriptPath.empty());
  // The override still wins when the Next kind is asked for with the same paths.
  EXPECT_EQ(ResolveEngineLaunch(paths_, kEngineKindNext)->BinaryPath, override_path);
}

// Classic ignores packaged binaries and needs a script with its interpreter, which exe_dir can
// also hold; an unknown kind is quoted in the error.
TEST_F(EngineResolutionTest, ClassicHasNoExecutableAndUnknownKindsAreNamed) {
  Binary(paths_.working_dir);
  auto classic = ResolveEngineLaunch(paths_, kEngineKindClassic);
  ASSERT_FALSE(classic);
  EXPECT_EQ(classic.error().text(),
            "pdftranslator: PDFMathTranslate not available (packaging pending; local "
            ".venv+main.py missing)");

  std::string script = Script(paths_.exe_dir, "PDFMathTranslate", true);
  auto found = ResolveEngineLaunch(paths_, kEngineKindClassic);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->ScriptPath, script);

  auto unknown = ResolveEngineLaunch(paths_, "Other");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "pdftranslator: unknown engine kind \"Other\"");
}

// Both kinds share one cache folder under data/cache/babeldoc, and the log goes to
// data/logs/engine.log.
TEST_F(EngineResolutionTest, CacheAndLogLiveInTheDataDirectoryTheCallerNames) {
  paths_.data_dir = tree_.Join("data");
  EXPECT_EQ(EngineCacheDir(paths_, kEngineKindNext), tree_.Join("data/cache/babeldoc"));
  EXPECT_EQ(EngineCacheDir(paths_, kEngineKindClassic), tree_.Join("data/cache/babeldoc"));
  EXPECT_EQ(EngineLogPath(paths_.data_dir), tree_.Join("data/logs/engine.log"));
  // Without one, nothing is guessed from HOME.
  paths_.data_dir.clear();
  // With data_dir empty, neither path falls back to the .velmdoc folder under HOME.
  EXPECT_NE(EngineCacheDir(paths_, kEngineKindNext), home_.Join(".velmdoc/cache/babeldoc"));
  EXPECT_NE(EngineLogPath({}), home_.Join(".velmdoc/logs/engine.log"));
}

}  // namespace
}  // namespace velmdoc::pdftranslator
