// The two one-shot modes of the real executable, with HOME and the XDG folders in temp folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "config/config.h"
#include "core/files.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace velmdoc {
namespace {

using namespace std::chrono_literals;

class InstallModesTest : public ::testing::Test {
 protected:
  // Runs the executable with `args`; returns its exit code, and what it printed in `output`.
  int Run(const std::vector<std::string>& args, std::string& output) {
    auto proc = platform::Command(VELMDOC_BINARY, args);
    auto env = platform::CurrentEnvironment();
    std::erase_if(env, [](const std::string& e) {
      return e.starts_with("HOME=") || e.starts_with("XDG_") || e.starts_with("USERPROFILE=") ||
             e.starts_with("PATH=");
    });
    env.push_back("HOME=" + home_.path());
    env.push_back("XDG_CONFIG_HOME=" + home_.Join("cfg"));
    env.push_back("XDG_DATA_HOME=" + home_.Join("data"));
    // A PATH where Nautilus "exists", so its scripts are written too.
    env.push_back("PATH=" + bin_.path() + ":/usr/bin:/bin");
    proc.options().env = env;
    proc.options().std_out = platform::Stdio::File(work_.Join("out.txt"));
    proc.options().std_err = platform::Stdio::File(work_.Join("out.txt"), /*append=*/true);
    if (!proc.Start()) return -1;
    auto status = proc.Wait(60s);
    output = testing::ReadAll(work_.Join("out.txt"));
    return status ? status->code : -1;
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path())) {
      if (!e.is_directory()) out.push_back(e.path().string().substr(home_.path().size()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void SetUp() override {
    testing::WriteAll(bin_.Join("nautilus"), "#!/bin/sh\n");
    ASSERT_EQ(::chmod(bin_.Join("nautilus").c_str(), 0755), 0);
  }

  testing::TempHome home_;
  testing::TempDir bin_;
  testing::TempDir work_;
};

TEST_F(InstallModesTest, OptionsRegisterTheMenuForThisExecutableAndCleanupRemovesIt) {
  std::string output;
  ASSERT_EQ(Run({"--uninstall-cleanup"}, output), 0);
  EXPECT_EQ(output, "") << "nothing registered: silent";
  EXPECT_EQ(Files(), std::vector<std::string>{});

  testing::WriteAll(work_.Join("install.options"), "launchAtLogin=1\n contextMenuEnabled = 1 \n");
  ASSERT_EQ(Run({"--apply-install-options", "--install-dir", work_.path()}, output), 0) << output;
  EXPECT_FALSE(core::Exists(work_.Join("install.options")));
  auto cfg = config::Load();
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->LaunchAtLogin);
  EXPECT_TRUE(cfg->ContextMenuEnabled);
  const std::string script = home_.Join("data/nautilus/scripts/用 Velmdoc 翻译");
  EXPECT_NE(testing::ReadAll(script).find(std::string("'") + VELMDOC_BINARY + "' 'translate'"),
            std::string::npos);
  // Launch at login waits for the next normal start (no application runs in this mode).
  EXPECT_FALSE(core::Exists(home_.Join("cfg/autostart/velmdoc.desktop")));

  ASSERT_EQ(Run({"--uninstall-cleanup"}, output), 0);
  EXPECT_EQ(output, "");
  const std::vector<std::string> user_data{"/.velmdoc/config.toml"};
  EXPECT_EQ(Files(), user_data) << "only the user's data stays";
}

}  // namespace
}  // namespace velmdoc
