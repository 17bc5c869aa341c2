#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "config/config.h"
#include "support/temp_dir.h"

namespace velmdoc::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json Call(const bridge::Registry& r, const std::string& method, json args) {
  return r.CallRequest({{"method", "App." + method}, {"args", std::move(args)}}).body;
}

// Saving to a vault remembers it: the next dialog offers and selects it, and the answer's link
// opens the file in Obsidian.
TEST(NotesBindingsTest, SavingToAVaultStoresItAsTheChosenOne) {
  testing::TempHome home;
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", home.Join(".config"));
  App app{AppOptions{}};
  bridge::Registry registry;
  BindApp(app, registry);
  const std::string vault = home.Join("My Vault");
  fs::create_directory(vault);

  json empty = Call(registry, "GetObsidianVaultOptions", json::array());
  ASSERT_TRUE(empty.contains("result")) << empty.dump();
  EXPECT_EQ(empty["result"], (json{{"vaults", json::array()}, {"selected", ""}}));

  json note = {{"title", "a b"}, {"markdown", "text"}, {"sourceId", "c:m"}};
  json saved = Call(registry, "SaveObsidianNoteToVault", {note, vault});
  ASSERT_TRUE(saved.contains("result")) << saved.dump();
  std::string path = saved["result"]["path"];
  EXPECT_TRUE(path.starts_with(vault + "/Velmdoc/a b-"));
  EXPECT_TRUE(fs::exists(path));
  // Form encoding: "/" as %2F and spaces as "+" (the rest of this path needs no escaping).
  std::string escaped;
  for (char c : path) escaped += c == '/' ? "%2F" : c == ' ' ? "+" : std::string(1, c);
  EXPECT_EQ(saved["result"]["url"], "obsidian://open?path=" + escaped);

  EXPECT_EQ(config::Load()->ObsidianVaultPath, vault);
  EXPECT_EQ(Call(registry, "GetObsidianVault", json::array())["result"], vault);

  json refused = Call(registry, "SaveObsidianNoteToVault", {note, "relative"});
  EXPECT_EQ(refused["error"]["message"], "请先选择 Obsidian 知识库");
}

}  // namespace
}  // namespace velmdoc::app
