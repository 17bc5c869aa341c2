// Note export: the Obsidian vault choice kept in the configuration, vault files, and the Zotero
// plug-in's notes bridge.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/notes_bindings.h"
#include "config/config.h"
#include "net/url.h"
#include "notes/notestore.h"
#include "notes/obsidian.h"
#include "notes/zotero_bridge.h"
#include "platform/obsidian_locations.h"

namespace velmdoc::app {
namespace {

using nlohmann::json;

// A non-object input yields an empty note. Absent keys default to empty strings, so a note missing
// its title saves with an empty title.
notes::Note NoteFromJSON(const json& j) {
  notes::Note n;
  if (!j.is_object()) return n;
  n.Title = j.value("title", "");
  n.Markdown = j.value("markdown", "");
  n.SourceID = j.value("sourceId", "");
  return n;
}

// Produces the shape {vaults: [{path, name}], selected} that the page reads.
json OptionsToJSON(const notes::VaultOptions& o) {
  json vaults = json::array();
  for (const auto& v : o.vaults) vaults.push_back({{"path", v.path}, {"name", v.name}});
  return {{"vaults", vaults}, {"selected", o.selected}};
}

// Vaults are read from the platform's vault configuration files. The saved vault path is passed
// along so that GetVaultOptions can choose the selection, and a configuration that fails to load
// fails the whole call.
core::Result<notes::VaultOptions> VaultOptions() {
  config::Config cfg = TRY(config::Load());
  return notes::GetVaultOptions(platform::ObsidianConfigFiles(), cfg.ObsidianVaultPath);
}

// Writes the note first and only then records the vault in the configuration, and only when the
// vault differs. A failed write leaves the configuration untouched, while a failed configuration
// save reports an error even though the note file already exists.
core::Result<json> SaveToVault(const notes::Note& note, const std::string& vault) {
  config::Config cfg = TRY(config::Load());
  std::string path = TRY(notes::Save(vault, note));
  if (vault != cfg.ObsidianVaultPath) {
    cfg.ObsidianVaultPath = vault;
    TRY(config::Save(cfg));
  }
  // The written path is query-escaped, so spaces or ampersands in it cannot break the open link.
  return json{{"path", path}, {"url", "obsidian://open?path=" + net::QueryEscape(path)}};
}

// The plug-in listens on a fixed loopback address; development runs may name another loopback
// address (a stand-in on a free port).
std::string ZoteroNotesURL() {
  const char* v = std::getenv("VELMDOC_ZOTERO_NOTES_URL");
  std::string url = v != nullptr ? v : "";
  if (url.starts_with("http://127.0.0.1:")) return url;
  return notes::kZoteroNotesURL;
}

// A new bridge is built on every call. It fails when the application data directory cannot be
// resolved.
core::Result<notes::ZoteroNotesBridge> ZoteroBridge() {
  std::string data_dir = TRY(config::AppDataDir());
  return notes::ZoteroNotesBridge(ZoteroNotesURL(), data_dir);
}

}  // namespace

// A cancelled dialog returns an empty string without loading or saving the configuration.
core::Result<std::string> App::ChooseObsidianVault() {
  std::string chosen = FolderDialog("选择 Obsidian 知识库文件夹");
  if (chosen.empty()) return chosen;
  config::Config cfg = TRY(config::Load());
  cfg.ObsidianVaultPath = chosen;
  TRY(config::Save(cfg));
  return chosen;
}

void BindNotes(App& app, bridge::Registry& r, std::string_view service) {
  r.Bind(service, "GetObsidianVaultOptions",
         []() -> core::Result<json> { return OptionsToJSON(TRY(VaultOptions())); });
  r.Bind(service, "GetObsidianVault",
         []() -> core::Result<std::string> { return TRY(VaultOptions()).selected; });
  r.Bind(service, "ChooseObsidianVault", [&app] { return app.ChooseObsidianVault(); });
  r.Bind(service, "SaveObsidianNote", [](json note) -> core::Result<json> {
    // Uses whichever vault is currently selected, whereas SaveObsidianNoteToVault takes an
    // explicit vault. Both remember the vault after a successful write.
    std::string vault = TRY(VaultOptions()).selected;
    return SaveToVault(NoteFromJSON(note), vault);
  });
  r.Bind(service, "SaveObsidianNoteToVault",
         [](json note, std::string vault) { return SaveToVault(NoteFromJSON(note), vault); });
  r.Bind(service, "GetZoteroNoteTarget", [&app]() -> core::Result<json> {
    auto bridge = TRY(ZoteroBridge());
    return notes::TargetToJSON(TRY(bridge.Target(app.CallContext())));
  });
  r.Bind(service, "SaveZoteroNote", [&app](json note, json target) -> core::Result<json> {
    auto bridge = TRY(ZoteroBridge());
    return bridge.Save(app.CallContext(), NoteFromJSON(note), notes::TargetFromJSON(target));
  });
}

}  // namespace velmdoc::app
