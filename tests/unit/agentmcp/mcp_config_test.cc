/*
 * Checks how the writers of a profile's mcp.json (Ensure, RegisterZotero, ImportFromBytes) merge
 * into a file the user already has. The user's other servers and top-level keys must keep their
 * exact serialised form. A file that does not parse must stay byte-for-byte as it was. The
 * automatic "velm-mcp" entry follows the plug-in settings under the fake home's .velmstudy folder
 * only while that entry still equals the copy kept under "_velmManagedZoteroMCP". Each test gets
 * its own profile and home folders.
 */
#include "agentmcp/mcp_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "support/temp_dir.h"

namespace velmdoc::agentmcp {
namespace {

using nlohmann::json;

// A user's file: their own servers, an unknown top-level key, their own formatting.
constexpr const char* kUserFile = R"({
    "mcpServers": {
        "filesystem": {"command": "npx", "args": ["-y", "@scope/fs", "/papers"], "env": {"A": "1"}},
        "notes": {"type": "http", "url": "http://127.0.0.1:9000/mcp", "extra": [1, 2.5, null]}
    },
    "theme": {"dark": true}
})";

class McpConfigTest : public ::testing::Test {
 protected:
  std::string Path() const { return profile_ + "/mcp.json"; }
  json Read() const { return json::parse(testing::ReadAll(Path())); }
  void Write(const std::string& text) { testing::WriteAll(Path(), text); }
  // Writes the plug-in settings that Ensure reads from the fake home. A MakeDirs failure is
  // ignored because the WriteAll that follows would then fail the test anyway.
  void Plugin(const json& settings) {
    core::IgnoreError(core::MakeDirs(home_.Join(".velmstudy")), "the write below fails the test");
    testing::WriteAll(home_.Join(".velmstudy/zotero-mcp.json"), settings.dump());
  }
  // Every entry of the user's file other than `changed` keeps its exact serialised form.
  void ExpectUserEntriesKept(const std::string& changed = "") {
    // Comparing dump() strings rather than json values means key order and numbers such as 2.5 or
    // null must come back exactly as they were written.
    json before = json::parse(kUserFile);
    json after = Read();
    for (const auto& [name, def] : before["mcpServers"].items()) {
      if (name == changed) continue;
      EXPECT_EQ(after["mcpServers"][name].dump(), def.dump()) << name;
    }
    EXPECT_EQ(after["theme"].dump(), before["theme"].dump());
  }

  testing::TempDir tmp_;
  testing::TempDir home_;
  // Members are initialised in declaration order, so tmp_ already exists when profile_ is built
  // from it.
  std::string profile_ = tmp_.Join("profile");
  void SetUp() override { ASSERT_TRUE(core::MakeDirs(profile_, 0700)); }
};

TEST_F(McpConfigTest, EveryWriterKeepsTheUsersEntries) {
  Write(kUserFile);
  // With no plug-in settings file, Ensure writes the default-port definition twice: once as the
  // server entry and once as the managed marker, which later calls use to tell whether the user
  // has changed the entry.
  ASSERT_TRUE(Ensure(profile_, home_.path()));
  ExpectUserEntriesKept();
  EXPECT_EQ(Read()["mcpServers"]["velm-mcp"], json::parse(ZoteroDefinition(23121)));
  EXPECT_EQ(Read()["_velmManagedZoteroMCP"], json::parse(ZoteroDefinition(23121)));

  ASSERT_TRUE(RegisterZotero(profile_, 24000));
  ExpectUserEntriesKept();
  EXPECT_EQ(Read()["mcpServers"]["velm-mcp"]["url"], "http://127.0.0.1:24000/mcp");

  // The imported "notes" replaces the user's entry whole, including its "type", "url" and "extra"
  // keys. The returned names list every server in the resulting file, not only the imported ones,
  // so it is sorted before comparing.
  auto names = ImportFromBytes(profile_, R"({"mcpServers": {"notes": {"command": "notes-mcp"},
                                            "web": {"command": "web-mcp"}}})");
  ASSERT_TRUE(names) << names.error().text();
  ExpectUserEntriesKept("notes");
  EXPECT_EQ(Read()["mcpServers"]["notes"], json::parse(R"({"command": "notes-mcp"})"));
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"filesystem", "notes", "velm-mcp", "web"}));
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // Mode bits are masked to 0777 so that only the permission bits are compared with 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(McpConfigTest, AFileThatDoesNotParseIsLeftAlone) {
  struct Case {
    std::string text;
    std::string register_error;
  };
  // The cases cover text that does not parse, valid JSON that is not an object, and mcpServers
  // values that are null or an array. Some messages end with parser detail, so only the prefix is
  // checked.
  const Case cases[] = {
      {"{\"mcpServers\": {", "现有 mcp.json 格式错误，为避免覆盖已损坏文件已终止配置: "},
      {"null",
       "现有 mcp.json 格式错误，为避免覆盖已损坏文件已终止配置: MCP configuration must be an "
       "object"},
      {R"({"mcpServers": null})", "现有 mcpServers 格式错误: mcpServers must be an object"},
      {R"({"mcpServers": [1]})", "现有 mcpServers 格式错误: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Write(c.text);
    EXPECT_FALSE(Ensure(profile_, home_.path()));
    auto reg = RegisterZotero(profile_, 23121);
    ASSERT_FALSE(reg);
    EXPECT_TRUE(reg.error().text().starts_with(c.register_error)) << reg.error().text();
    auto imp = ImportFromBytes(profile_, R"({"mcpServers": {}})");
    ASSERT_FALSE(imp);
    // Even after all three writers have failed, the broken text must be left exactly as written.
    EXPECT_EQ(testing::ReadAll(Path()), c.text);
  }
  // Import reports the same kind of failure with its own prefix, which differs from
  // RegisterZotero's in its last word.
  Write("{oops");
  EXPECT_TRUE(ImportFromBytes(profile_, R"({"mcpServers": {}})")
                  .error()
                  .text()
                  .starts_with("现有 mcp.json 格式错误，为避免覆盖已损坏文件已终止导入: "));
}

TEST_F(McpConfigTest, TheAutomaticEntryFollowsThePluginOnlyWhileItIsOurs) {
  Plugin({{"port", 25000}});
  ASSERT_TRUE(Ensure(profile_, home_.path()));
  EXPECT_EQ(Read()["mcpServers"]["velm-mcp"]["url"], "http://127.0.0.1:25000/mcp");
  std::string written = testing::ReadAll(Path());
  ASSERT_TRUE(Ensure(profile_, home_.path()));
  // A second Ensure with unchanged settings must leave the bytes identical, which shows it skips
  // the write.
  EXPECT_EQ(testing::ReadAll(Path()), written) << "no change, no write";

  // Port 80 is below 1024, so the URL falls back to 23121.
  Plugin({{"port", 80}});  // below 1024: the default port
  ASSERT_TRUE(Ensure(profile_, home_.path()));
  EXPECT_EQ(Read()["mcpServers"]["velm-mcp"]["url"], "http://127.0.0.1:23121/mcp");

  // Disabling the plug-in removes both the entry and its marker.
  Plugin({{"port", 25000}, {"enabled", false}});
  ASSERT_TRUE(Ensure(profile_, home_.path()));
  EXPECT_FALSE(Read()["mcpServers"].contains("velm-mcp"));
  EXPECT_FALSE(Read().contains("_velmManagedZoteroMCP"));

  // An entry the user edited is theirs: neither a port change nor disabling touches it.
  Plugin({{"port", 25000}});
  ASSERT_TRUE(Ensure(profile_, home_.path()));
  json edited = Read();
  // Once the URL differs from the marker, the entry belongs to the user. Both a new port and
  // disabling must then leave the file unchanged.
  edited["mcpServers"]["velm-mcp"]["url"] = "http://127.0.0.1:26000/mcp";
  Write(edited.dump(4));
  for (const json& settings : {json{{"port", 27000}}, json{{"port", 27000}, {"enabled", false}}}) {
    Plugin(settings);
    ASSERT_TRUE(Ensure(profile_, home_.path()));
    EXPECT_EQ(testing::ReadAll(Path()), edited.dump(4));
  }
}

TEST_F(McpConfigTest, ImportsTheCommonShapesOfOtherClients) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"Claude Desktop, Cursor", R"({"mcpServers": {"a": {"command": "a-mcp"}}})"},
      {"VS Code workspace", R"({"servers": {"a": {"type": "stdio", "command": "a-mcp"}}})"},
      {"VS Code settings", R"({"mcp": {"servers": {"a": {"command": "a-mcp"}}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty existing file is accepted as a starting point for import.
    Write("");
    auto names = ImportFromBytes(profile_, c.text);
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(*names, std::vector<std::string>{"a"});
    EXPECT_EQ(Read()["mcpServers"]["a"]["command"], "a-mcp");
  }
  // Each input here is rejected with kErrImportShape: a top-level array, a null mcpServers, no
  // recognised key, and a valid shape padded with 1048576 'x' characters.
  for (const std::string& bad :
       {std::string("[]"), std::string(R"({"mcpServers": null})"), std::string(R"({"other": {}})"),
        R"({"mcpServers": {}, "pad": ")" + std::string(1048576, 'x') + "\"}"}) {
    auto names = ImportFromBytes(profile_, bad);
    ASSERT_FALSE(names);
    EXPECT_TRUE(names.error().Is(kErrImportShape));
  }
}

TEST(SameJSONTest, ComparesCanonicalForms) {
  // Key order and whitespace do not matter; text that does not parse is never equal, not even to
  // itself.
  EXPECT_TRUE(SameJSON(R"({"b":1,"a":[1,2]})", R"({ "a": [1, 2], "b": 1 })"));
  EXPECT_FALSE(SameJSON(R"({"a":1})", R"({"a":2})"));
  EXPECT_FALSE(SameJSON("{", "{"));
}

}  // namespace
}  // namespace velmdoc::agentmcp
