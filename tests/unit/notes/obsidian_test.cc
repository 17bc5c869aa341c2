/*
 * Tests how Obsidian vaults are found from JSON vault lists. WriteVaultList writes a list file
 * with a "vaults" object that maps ids to path entries. GetVaultPaths reads one or more such files
 * and returns the usable folders as sorted VaultInfo records. GetVaultOptions combines that result
 * with a stored vault path to decide which vault is selected. Paths reduces results to their path
 * strings so whole lists can be compared, and the error cases check that read and parse failures
 * carry separate error kinds.
 */
#include "notes/obsidian.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace velmdoc::notes {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each path gets its own key "id0", "id1", ... in order, so a path listed twice becomes two
// entries and any deduplication is left to the code under test. The ts value is always 1, and the
// function returns the full path of the list file.
std::string WriteVaultList(const TempDir& dir, const std::vector<std::string>& paths,
                           const std::string& file = "obsidian.json") {
  nlohmann::json vaults = nlohmann::json::object();
  for (std::size_t i = 0; i < paths.size(); ++i)
    vaults["id" + std::to_string(i)] = {{"path", paths[i]}, {"ts", 1}};
  std::string path = dir.Join(file);
  testing::WriteAll(path, nlohmann::json{{"vaults", vaults}}.dump());
  return path;
}

std::vector<std::string> Paths(const std::vector<VaultInfo>& vaults) {
  std::vector<std::string> out;
  for (const auto& v : vaults) out.push_back(v.path);
  return out;
}

TEST(ObsidianVaultsTest, TakesExistingAbsoluteFoldersOnceSortedByName) {
  TempDir dir;
  // "x/alpha" ends in a name that differs from "Alpha" only by case, which exercises the tie-break
  // by path.
  for (auto name : {"b", "Alpha", "x/alpha", "Zeta"}) fs::create_directories(dir.Join(name));
  testing::WriteAll(dir.Join("plain-file"), "");
  std::string config = WriteVaultList(
      dir, {
               dir.Join("Zeta"), dir.Join("b/"), dir.Join("x/alpha"), dir.Join("Alpha"),
               dir.Join("b/../b"),      // the same folder again, once cleaned
               dir.Join("missing"),     // gone
               dir.Join("plain-file"),  // not a folder
               "relative/vault",        // not absolute
           });
  // "b/" and "b/../b" both clean to dir/b, which appears once in the result. The missing folder,
  // the plain file and the relative path are dropped. The absent second list file does not make
  // the call fail.
  auto vaults = GetVaultPaths({config, dir.Join("absent.json")});
  ASSERT_TRUE(vaults) << vaults.error().text();
  // "Alpha" and "alpha" compare equal by name; the path decides.
  EXPECT_EQ(Paths(*vaults), (std::vector<std::string>{dir.Join("Alpha"), dir.Join("x/alpha"),
                                                      dir.Join("b"), dir.Join("Zeta")}));
  // The name is the folder's last component, with its case kept.
  EXPECT_EQ((*vaults)[0].name, "Alpha");
}

TEST(ObsidianVaultsTest, ReportsUnreadableAndUnparsableLists) {
  TempDir dir;
  // The text stops after the key, so the file reads fine but fails to parse, which gives the parse
  // kind.
  testing::WriteAll(dir.Join("broken.json"), "{\"vaults\": ");
  auto broken = GetVaultPaths({dir.Join("broken.json")});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(core::Is(broken.error(), kErrVaultListParse));
  EXPECT_TRUE(broken.error().text().starts_with("无法解析 Obsidian 知识库列表: "));
  // A directory with a .json name cannot be read as a file, so it gives the read kind rather than
  // the parse kind.
  fs::create_directory(dir.Join("folder.json"));
  auto unreadable = GetVaultPaths({dir.Join("folder.json")});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(core::Is(unreadable.error(), kErrVaultListRead));
}

TEST(ObsidianVaultsTest, OptionsAddAndSelectTheStoredVault) {
  TempDir dir;
  for (auto name : {"one", "two", "stored"}) fs::create_directories(dir.Join(name));
  // stored is the remembered vault path ("" for none), broken_list writes unparsable text instead
  // of a list, and an empty want_selected means no vault is chosen.
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    std::string stored;
    bool broken_list;
    std::vector<std::string> want_paths;
    std::string want_selected;
  } cases[] = {
      {"no list, stored vault exists",
       {},
       dir.Join("stored/"),
       false,
       {dir.Join("stored")},
       dir.Join("stored")},
      {"one vault, nothing stored",
       {dir.Join("one")},
       "",
       false,
       {dir.Join("one")},
       dir.Join("one")},
      {"two vaults, nothing stored",
       {dir.Join("one"), dir.Join("two")},
       "",
       false,
       {dir.Join("one"), dir.Join("two")},
       ""},
      {"stored vault gone",
       {dir.Join("one"), dir.Join("two")},
       dir.Join("gone"),
       false,
       {dir.Join("one"), dir.Join("two")},
       ""},
      {"stored vault already listed",
       {dir.Join("two"), dir.Join("one")},
       dir.Join("two"),
       false,
       {dir.Join("one"), dir.Join("two")},
       dir.Join("two")},
      {"broken list, stored vault usable",
       {},
       dir.Join("stored"),
       true,
       {dir.Join("stored")},
       dir.Join("stored")},
  };
  // With nothing stored, one listed vault is selected and two leave the choice empty. A stored
  // folder that exists is added in cleaned form and selected, even when the list fails to parse. A
  // stored path that is already listed is not added twice, and the result stays sorted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = c.broken_list ? dir.Join("broken.json") : WriteVaultList(dir, c.listed);
    if (c.broken_list) testing::WriteAll(config, "not json");
    auto options = GetVaultOptions({config}, c.stored);
    ASSERT_TRUE(options) << options.error().text();
    EXPECT_EQ(Paths(options->vaults), c.want_paths);
    EXPECT_EQ(options->selected, c.want_selected);
  }
  testing::WriteAll(dir.Join("broken.json"), "not json");
  // A broken list together with a stored vault that is gone leaves nothing to offer, so the call
  // fails.
  EXPECT_FALSE(GetVaultOptions({dir.Join("broken.json")}, dir.Join("gone")));
}

}  // namespace
}  // namespace velmdoc::notes
