// Launch at login, the file-manager entries, the installer's option file and the uninstall
// clean-up, with HOME, XDG_CONFIG_HOME and XDG_DATA_HOME in temp folders.
#include "shellmenu/shellmenu.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "config/config.h"
#include "core/files.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "support/temp_dir.h"

namespace velmdoc::shellmenu {
namespace {

using testing::ReadAll;
using testing::WriteAll;

// Fixture with a temp home whose cfg and data folders stand as XDG_CONFIG_HOME and XDG_DATA_HOME
// for the test's lifetime. The path helpers spell out where the code under test is expected to
// write.
class ShellMenuTest : public ::testing::Test {
 protected:
  std::string ConfigHome() const { return home_.Join("cfg"); }
  std::string DataHome() const { return home_.Join("data"); }
  std::string Autostart() const { return ConfigHome() + "/autostart/velmdoc.desktop"; }
  std::string ActionsEntry() const {
    return DataHome() + "/applications/velmdoc-file-actions.desktop";
  }

  // Every file below the two XDG folders, as paths relative to the temp home.
  std::vector<std::string> FilesUnderXdg() const {
    std::vector<std::string> out;
    for (const auto& root : {ConfigHome(), DataHome()}) {
      if (!core::Exists(root)) continue;
      for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        // Cutting home_.path().size() characters gives paths such as
        // "/data/applications/velmdoc-file-actions.desktop", the form the tests compare with.
        // Directories are skipped, so empty folders left behind don't count.
        if (!e.is_directory()) out.push_back(e.path().string().substr(home_.path().size()));
      }
    }
    // Sorted because the order of recursive_directory_iterator is unspecified.
    std::sort(out.begin(), out.end());
    return out;
  }

  // home_ must stay declared before the two ScopedEnv members, because their initializers call
  // home_.Join and members are built in declaration order.
  testing::TempHome home_;
  testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", home_.Join("cfg")};
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", home_.Join("data")};
};

// desktop-file-validate's verdict on `path`: empty when valid, else its complaints.
std::string ValidateDesktopFile(const std::string& path) {
  auto proc = platform::Command("desktop-file-validate", {path});
  proc.options().std_out = platform::Stdio::Pipe();
  proc.options().std_err = platform::Stdio::Null();
  // stderr is discarded, so only stdout becomes the complaint text.
  if (!proc.Start()) return "desktop-file-validate cannot be started";
  auto out = proc.ReadAllStdout();
  auto status = proc.Wait();
  // A successful exit counts as valid even if something was printed. Otherwise the complaint is
  // stdout, or a fixed message when stdout cannot be read.
  if (status && status->Success()) return "";
  return out ? *out : "desktop-file-validate failed";
}

TEST_F(ShellMenuTest, AutostartOnWritesAValidEntryAndOffRemovesIt) {
  // Without the tool on PATH, every validation below would only report that it cannot start.
  ASSERT_FALSE(platform::FindInPath("desktop-file-validate").empty())
      << "desktop-file-utils is needed (scripts/setup.sh installs it)";
  EXPECT_EQ(platform::AutostartEntryPath(), Autostart());
  // The space in the folder name checks that Exec quotes the program and each argument as separate
  // quoted words.
  const std::string exe = "/opt/Velmdoc 1.2/velmdoc";
  ASSERT_TRUE(platform::EnableAutostart(exe, {"--tray-only"}));
  std::string entry = ReadAll(Autostart());
  EXPECT_NE(entry.find("\nExec=\"/opt/Velmdoc 1.2/velmdoc\" \"--tray-only\"\n"), std::string::npos)
      << entry;
  EXPECT_EQ(ValidateDesktopFile(Autostart()), "");

  ASSERT_TRUE(platform::DisableAutostart());
  EXPECT_FALSE(core::Exists(Autostart()));
  // A second disable, with no entry left, still reports success.
  EXPECT_TRUE(platform::DisableAutostart()) << "turning it off twice is fine";
}

TEST_F(ShellMenuTest, ExecQuotingSurvivesSpecialCharactersInThePath) {
  // The path holds a double quote, dollar, backtick, backslash and percent sign, each needing its
  // own escape in Exec. The single backslash before e comes out as four: two from quoting, and
  // those two doubled by string escaping.
  ASSERT_TRUE(platform::EnableAutostart("/tmp/a \"b\" $c `d` \\e 100%/velmdoc", {"--tray-only"}));
  std::string entry = ReadAll(Autostart());
  // Quoted and escaped per the desktop entry format: \" \$ \` \\ inside quotes, then every
  // backslash doubled in the string value; % doubled.
  EXPECT_NE(entry.find(R"(Exec="/tmp/a \\"b\\" \\$c \\`d\\` \\\\e 100%%/velmdoc" "--tray-only")"),
            std::string::npos)
      << entry;
  EXPECT_EQ(ValidateDesktopFile(Autostart()), "");
}

TEST_F(ShellMenuTest, MenuAfterMovingTheExecutablePointsEveryEntryAtTheNewPath) {
  // Both file-manager flags are set, so every kind of entry gets written.
  const platform::FileManagers all{true, true};
  ASSERT_TRUE(SyncContextMenu("/old/place/velmdoc", true, all));
  std::vector<std::string> paths = platform::MenuEntryPaths(MenuEntries());
  // One shared actions entry plus two files per menu entry, one for each file manager.
  ASSERT_EQ(paths.size(), 1 + 2 * MenuEntries().size());
  // The new path has spaces around it and one inside it. The checks below show that the outer
  // spaces are trimmed and the inner one is kept inside the quotes.
  ASSERT_TRUE(SyncContextMenu("  /new place/velmdoc ", true, all));
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    std::string content = ReadAll(path);
    EXPECT_EQ(content.find("/old/place"), std::string::npos);
    EXPECT_NE(content.find("/new place/velmdoc"), std::string::npos);
  }
  std::string actions = ReadAll(ActionsEntry());
  for (const auto& e : MenuEntries()) {
    EXPECT_NE(actions.find("Name=" + e.label + "\n"), std::string::npos) << e.label;
  }
  // %F hands all selected files to the translate subcommand in one call.
  EXPECT_NE(actions.find("Exec=\"/new place/velmdoc\" \"translate\" %F\n"), std::string::npos);
  EXPECT_EQ(ValidateDesktopFile(ActionsEntry()), "");
  struct stat st {};
  // The file at paths[1] must carry the owner execute bit.
  ASSERT_EQ(::stat(paths[1].c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR) << "Nautilus runs only executable scripts";
}

TEST_F(ShellMenuTest, MenuOnlyForTheFileManagersThatExistAndOffRemovesAll) {
  // With neither file manager present, only the shared actions entry is written. Enabling both
  // adds the per-manager files, and turning the menu off removes every file, the actions entry
  // too.
  ASSERT_TRUE(SyncContextMenu("/usr/bin/velmdoc", true, {false, false}));
  EXPECT_EQ(FilesUnderXdg(),
            std::vector<std::string>{"/data/applications/velmdoc-file-actions.desktop"});
  ASSERT_TRUE(SyncContextMenu("/usr/bin/velmdoc", true, {true, true}));
  ASSERT_EQ(FilesUnderXdg().size(), 1 + 2 * MenuEntries().size());
  ASSERT_TRUE(SyncContextMenu("/usr/bin/velmdoc", false, {false, false}));
  EXPECT_EQ(FilesUnderXdg(), std::vector<std::string>{});
}

TEST_F(ShellMenuTest, AFailedRegistrationLeavesNoEntryBehind) {
  // The Nautilus scripts folder cannot be created: a plain file stands in its way.
  ASSERT_TRUE(core::MakeDirs(DataHome() + "/nautilus"));
  WriteAll(DataHome() + "/nautilus/scripts", "in the way");
  // Registration must fail with an error naming shellmenu and leave nothing of its own behind, so
  // only the blocking file remains.
  auto registered = SyncContextMenu("/usr/bin/velmdoc", true, {true, true});
  ASSERT_FALSE(registered);
  EXPECT_NE(registered.error().text().find("shellmenu"), std::string::npos);
  EXPECT_EQ(FilesUnderXdg(), std::vector<std::string>{"/data/nautilus/scripts"});
}

TEST_F(ShellMenuTest, EmptyExecutablePathIsRefused) {
  // A path of only spaces is refused as empty, after trimming, before any file is written.
  auto registered = SyncContextMenu("   ", true, {true, true});
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().text(), "shellmenu: empty executable path");
  EXPECT_EQ(FilesUnderXdg(), std::vector<std::string>{});
}

TEST_F(ShellMenuTest, UninstallCleanupRemovesExactlyOurFiles) {
  // Cleanup on a home where nothing was registered creates no files.
  RunUninstallCleanup();
  EXPECT_EQ(FilesUnderXdg(), std::vector<std::string>{}) << "nothing registered: nothing made";

  // The user's own files, one of them under a name we also use, stay.
  const std::string user_script = DataHome() + "/nautilus/scripts/用 Velmdoc 翻译";
  ASSERT_TRUE(core::MakeDirs(DataHome() + "/nautilus/scripts"));
  ASSERT_TRUE(core::MakeDirs(ConfigHome() + "/autostart"));
  WriteAll(ConfigHome() + "/autostart/other.desktop", "[Desktop Entry]\n");
  WriteAll(DataHome() + "/nautilus/scripts/mine", "#!/bin/sh\n");
  ASSERT_TRUE(SyncContextMenu("/usr/bin/velmdoc", true, {true, true}));
  ASSERT_TRUE(platform::EnableAutostart("/usr/bin/velmdoc", {"--tray-only"}));
  // The user's script is written after registration, so it takes the place of any file of that
  // name the registration made. Cleanup must still leave it, next to the user's other files.
  WriteAll(user_script, "#!/bin/sh\necho the user's own\n");

  RunUninstallCleanup();
  EXPECT_EQ(FilesUnderXdg(), (std::vector<std::string>{
                                 "/cfg/autostart/other.desktop",
                                 "/data/nautilus/scripts/mine",
                                 "/data/nautilus/scripts/用 Velmdoc 翻译",
                             }));
}

TEST(InstallOptionsTest, ParsesKeysValuesCommentsAndSpaces) {
  // A nullopt expectation means the key was not set at all.
  struct Case {
    const char* text;
    std::optional<bool> launch;
    std::optional<bool> menu;
  } cases[] = {
      {"# only a comment\n\n   # another\n", std::nullopt, std::nullopt},
      {"launchAtLogin=1\n contextMenuEnabled = 0 \n", true, false},
      {"launchAtLogin=true\ncontextMenuEnabled=1\r\n", false, true},
      {"launchAtLogin=1\nlaunchAtLogin=0\n", false, std::nullopt},
      {"launchAtLogin\n#contextMenuEnabled=1\nLaunchAtLogin=1\n", std::nullopt, std::nullopt},
      {"contextMenuEnabled= 1 # not a comment\n", std::nullopt, false},
  };
  // From the cases: keys are matched exactly, so LaunchAtLogin is ignored. A line without = is
  // ignored. Spaces around key and value and a trailing \r are trimmed. The last of repeated keys
  // wins. Only 1 reads as true; 0, true and "1 # not a comment" read as false, because # starts a
  // comment only at the start of a line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.text);
    InstallOptions got = ParseInstallOptions(in);
    EXPECT_EQ(got.launch_at_login, c.launch);
    EXPECT_EQ(got.context_menu_enabled, c.menu);
  }
}

TEST_F(ShellMenuTest, OptionFileWithOnlyCommentsIsDeletedAndConfigUntouched) {
  config::Config cfg = config::DefaultConfig();
  cfg.LaunchAtLogin = true;
  ASSERT_TRUE(config::Save(cfg));
  std::string before = ReadAll(*config::ConfigPath());
  testing::TempDir install;
  // A file holding only a comment and a blank line sets nothing. It is still removed, while the
  // config bytes stay the same and the sync callback never runs.
  WriteAll(install.Join("install.options"), "# launchAtLogin=0\n\n");
  int synced = 0;
  ApplyInstallOptions(install.path(), [&](const config::Config&) { ++synced; });
  EXPECT_FALSE(core::Exists(install.Join("install.options")));
  EXPECT_EQ(ReadAll(*config::ConfigPath()), before);
  EXPECT_EQ(synced, 0);
}

TEST_F(ShellMenuTest, OptionFileSetsBothSettingsSyncsAndIsDeleted) {
  testing::TempDir install;
  // The option file is parsed as in the parser cases: launch on, menu off.
  WriteAll(install.Join("install.options"), "launchAtLogin=1\n contextMenuEnabled = 0 \n");
  std::optional<config::Config> synced;
  ApplyInstallOptions(install.path(), [&](const config::Config& c) { synced = c; });
  EXPECT_FALSE(core::Exists(install.Join("install.options")));
  auto cfg = config::Load();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->LaunchAtLogin);
  EXPECT_FALSE(cfg->ContextMenuEnabled);
  ASSERT_TRUE(synced);
  EXPECT_TRUE(synced->LaunchAtLogin);
}

TEST_F(ShellMenuTest, OptionFileIsKeptWhenTheSettingsCannotBeSaved) {
  // A folder where config.toml belongs: the save fails.
  ASSERT_TRUE(core::MakeDirs(*config::ConfigPath(), 0755));
  testing::TempDir install;
  WriteAll(install.Join("install.options"), "launchAtLogin=1\n");
  ApplyInstallOptions(install.path(), [](const config::Config&) { FAIL() << "no sync expected"; });
  EXPECT_TRUE(core::Exists(install.Join("install.options")));
}

TEST_F(ShellMenuTest, MissingOptionFileChangesNothing) {
  testing::TempDir install;
  // Without an option file no config file is created and no sync runs.
  ApplyInstallOptions(install.path(), [](const config::Config&) { FAIL() << "no sync expected"; });
  EXPECT_FALSE(core::Exists(*config::ConfigPath()));
}

}  // namespace
}  // namespace velmdoc::shellmenu
