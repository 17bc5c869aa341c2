/*
 * Table-driven tests of command-line handling. Parse turns argv into LaunchArgs, and SelectMode
 * chooses the run mode from those LaunchArgs. ReadInstallDirFromArgs picks the install folder, or
 * falls back to the executable's folder. ExecutableDir must point at this test program. argv[0] is
 * skipped in each case where it is present.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmdline/install_dir.h"
#include "cmdline/launch_args.h"
#include "cmdline/mode.h"

namespace velmdoc::cmdline {
namespace {

using Args = std::vector<std::string>;

struct ParseCase {
  const char* name;
  Args argv;
  LaunchArgs want;
};

TEST(ParseTest, ArgumentTable) {
  // A bare word counts as a path only if it contains a slash or backslash, or ends in .pdf, .doc
  // or .docx in any case. Once one path is seen, every later bare argument joins Files untrimmed.
  // --convert and --convert-folder collect trimmed, non-blank values until the next argument
  // starting with '-'.
  const ParseCase cases[] = {
      {"no arguments", {}, {}},
      {"program name only", {"velmdoc"}, {}},
      {"flags in any order",
       {"velmdoc", "--apply-install-options", "--tray-only", "--uninstall-cleanup"},
       {.TrayOnly = true, .ApplyInstallOptions = true, .UninstallCleanup = true}},
      {"switches match case-sensitively", {"velmdoc", "--Tray-Only", "--TRAY-ONLY"}, {}},
      {"unknown switches are skipped", {"velmdoc", "-x", "--verbose", "--version"}, {}},
      {"bare PDF in capitals is a path", {"velmdoc", "PAPER.PDF"}, {.Files = {"PAPER.PDF"}}},
      {"doc and docx extensions", {"velmdoc", "a.Doc", "b.docx"}, {.Files = {"a.Doc", "b.docx"}}},
      {"bare word alone is ignored", {"velmdoc", "hello", "notes.txt"}, {}},
      {"slash or backslash makes a path",
       {"velmdoc", "dir/file", "C:\\x\\y"},
       {.Files = {"dir/file", "C:\\x\\y"}}},
      {"after a path every bare argument joins, untrimmed",
       {"velmdoc", "hello", "a.pdf", "word", " spaced "},
       {.Files = {"a.pdf", "word", " spaced "}}},
      {"convert collects values until a switch, which is skipped",
       {"velmdoc", "--convert", "one", "two", "-x", "three"},
       {.Files = {"one", "two", "three"}}},
      {"convert values are trimmed and blanks dropped",
       {"velmdoc", "--convert", "  a b  ", "", "   ",
        "\t\xE3\x80\x80"
        "c\xC2\xA0"},
       {.Files = {"a b", "c"}}},
      {"a known switch ends the values and still counts",
       {"velmdoc", "--convert", "a", "--tray-only", "b"},
       {.Files = {"a", "b"}, .TrayOnly = true}},
      {"convert-folder fills folders only",
       {"velmdoc", "--convert-folder", "d1", " d2", "--convert", "f1"},
       {.Files = {"f1"}, .Folders = {"d1", "d2"}}},
      {"convert-folder values do not open Files to bare words",
       {"velmdoc", "--convert-folder", "d1", "-", "word"},
       {.Folders = {"d1"}}},
      {"convert at the end has no values", {"velmdoc", "--convert"}, {}},
      {"a value that only begins with a space is not a switch",
       {"velmdoc", "--convert", " -a"},
       {.Files = {"-a"}}},
      {"install-dir value is a bare word, not a file",
       {"velmdoc", "--apply-install-options", "--install-dir", "opts"},
       {.ApplyInstallOptions = true}},
  };
  // Fields are compared one by one, so the failure shows which part of LaunchArgs differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchArgs got = Parse(c.argv);
    EXPECT_EQ(got.Files, c.want.Files);
    EXPECT_EQ(got.Folders, c.want.Folders);
    EXPECT_EQ(got.TrayOnly, c.want.TrayOnly);
    EXPECT_EQ(got.ApplyInstallOptions, c.want.ApplyInstallOptions);
    EXPECT_EQ(got.UninstallCleanup, c.want.UninstallCleanup);
  }
}

// An empty argument is dropped while Files is empty, and kept as an entry once a path has opened
// Files.
TEST(ParseTest, EmptyArgumentJoinsOnlyOnceFilesHoldSomething) {
  EXPECT_EQ(Parse({"velmdoc", ""}).Files, Args{});
  EXPECT_EQ(Parse({"velmdoc", "a.pdf", ""}).Files, (Args{"a.pdf", ""}));
}

// --uninstall-cleanup wins over --apply-install-options in either order. Any other arguments
// select the desktop mode.
TEST(SelectModeTest, UninstallWinsThenInstallOptionsThenDesktop) {
  struct Case {
    Args argv;
    Mode want;
  };
  const Case cases[] = {
      {{"velmdoc", "--apply-install-options", "--uninstall-cleanup"}, Mode::kUninstallCleanup},
      {{"velmdoc", "--uninstall-cleanup", "--apply-install-options"}, Mode::kUninstallCleanup},
      {{"velmdoc", "--apply-install-options", "--install-dir", "/opt"}, Mode::kApplyInstallOptions},
      {{"velmdoc", "--tray-only"}, Mode::kDesktop},
      {{"velmdoc", "--convert", "a.pdf"}, Mode::kDesktop},
      {{"velmdoc"}, Mode::kDesktop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    EXPECT_EQ(SelectMode(Parse(c.argv)), c.want);
  }
}

TEST(ReadInstallDirTest, FolderAfterSwitchElseExecutableDir) {
  struct Case {
    const char* name;
    Args argv;
    const char* exe_dir;
    const char* want;
  };
  // The folder is the next argument, trimmed, from the first --install-dir that is followed by a
  // non-blank value. Only the exact spelling matches, and "--install-dir=/x" does not.
  const Case cases[] = {
      {"folder given, trimmed",
       {"velmdoc", "--apply-install-options", "--install-dir", "  /opt/velm dir \t"},
       "/exe",
       "/opt/velm dir"},
      {"switch as the last argument",
       {"velmdoc", "--apply-install-options", "--install-dir"},
       "/exe",
       "/exe"},
      {"no switch", {"velmdoc", "--apply-install-options"}, "/exe", "/exe"},
      {"no switch and no executable folder", {"velmdoc"}, "", ""},
      {"program name is not scanned", {"--install-dir", "/nope"}, "/exe", "/exe"},
      {"exact text only",
       {"velmdoc", "--Install-Dir", "/nope", "--install-dir=/x"},
       "/exe",
       "/exe"},
      {"the next argument is taken whatever it is",
       {"velmdoc", "--install-dir", "--tray-only"},
       "/exe",
       "--tray-only"},
      {"a blank folder falls back", {"velmdoc", "--install-dir", "   "}, "/exe", "/exe"},
      {"the first usable occurrence wins",
       {"velmdoc", "--install-dir", "/first", "--install-dir", "/second"},
       "/exe",
       "/first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadInstallDirFromArgs(c.argv, c.exe_dir), c.want);
  }
}

// ExecutableDir must return an absolute folder that contains the cmdline_tests executable.
TEST(ExecutableDirTest, IsTheFolderOfThisTestProgram) {
  auto dir = ExecutableDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().text();
  ASSERT_FALSE(dir->empty());
  EXPECT_EQ(dir->front(), '/');
  std::string self = *dir + "/cmdline_tests";
  EXPECT_EQ(::access(self.c_str(), X_OK), 0) << self;
}

}  // namespace
}  // namespace velmdoc::cmdline
