/*
 * Reads, merges and atomically rewrites the profile's mcp.json. ReadMcpFile loads the file into
 * McpFile, holding the original bytes, the root object and the server map. A missing file reads as
 * empty. An unreadable file, one that is not a JSON object, or a non-object mcpServers is refused
 * with the caller's message set. Writers change servers or root, then Serialize puts servers back
 * under "mcpServers" and WriteMcpFile replaces the file. Ensure runs under one process-wide mutex
 * and uses a stored copy under kManagedKey to tell its own entry from an edited one.
 */
#include "agentmcp/mcp_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/files.h"
#include "core/gofmt.h"
#include "core/json_parse.h"

namespace velmdoc::agentmcp {
namespace {

using nlohmann::json;

// The texts a writer reports for a file it will not touch.
struct ReadMessages {
  // Each is a format whose %w wraps the underlying error.
  const char* unreadable;
  const char* unparsable;
  const char* bad_servers;
};

constexpr ReadMessages kPlainMessages{"%w", "%w", "%w"};
constexpr ReadMessages kRegisterMessages{
    "读取现有 mcp.json 失败: %w", "现有 mcp.json 格式错误，为避免覆盖已损坏文件已终止配置: %w",
    "现有 mcpServers 格式错误: %w"};
constexpr ReadMessages kImportMessages{"读取现有 mcp.json 失败: %w",
                                       "现有 mcp.json 格式错误，为避免覆盖已损坏文件已终止导入: %w",
                                       "现有 mcpServers 格式错误: %w"};

struct McpFile {
  std::string path;
  std::string bytes;  // as read; empty when missing
  json root = json::object();
  json servers = json::object();
};

core::Error ParseError(std::string_view what) {
  return core::Error(std::string("invalid JSON in ") + std::string(what));
}

// A missing file and an empty file both give empty bytes, an empty root and an empty server map.
core::Result<McpFile> ReadMcpFile(const std::string& profile_dir, const ReadMessages& m) {
  McpFile f;
  f.path = core::JoinPath(profile_dir, "mcp.json");
  auto data = core::ReadFile(f.path);
  if (!data && !data.error().Is(core::kErrNotExist)) {
    return core::Fail(core::Errorf(m.unreadable, data.error()));
  }
  if (data) f.bytes = *data;
  if (!f.bytes.empty()) {
    json parsed = core::ParseExternalJSON(f.bytes);
    if (parsed.is_discarded())
      return core::Fail(core::Errorf(m.unparsable, ParseError("mcp.json")));
    // JSON null gets its own message, apart from other non-object values.
    if (parsed.is_null()) {
      return core::Fail(
          core::Errorf(m.unparsable, core::Error("MCP configuration must be an object")));
    }
    if (!parsed.is_object()) {
      return core::Fail(core::Errorf(m.unparsable, core::Error("mcp.json is not an object")));
    }
    f.root = std::move(parsed);
  }
  auto it = f.root.find("mcpServers");
  if (it != f.root.end()) {
    if (it->is_null()) {
      return core::Fail(core::Errorf(m.bad_servers, core::Error("mcpServers must be an object")));
    }
    if (!it->is_object()) {
      return core::Fail(core::Errorf(m.bad_servers, core::Error("mcpServers is not an object")));
    }
    f.servers = *it;
  }
  return f;
}

std::string Serialize(const McpFile& f) {
  json out = f.root;
  // "mcpServers" is always written, so a file without one gains an empty object.
  out["mcpServers"] = f.servers;
  // The two-space-indented text is also what Ensure compares with the bytes read, to skip
  // unchanged writes.
  return out.dump(2);
}

core::Status WriteMcpFile(const McpFile& f) {
  TRY(core::MakeDirs(core::DirName(f.path), 0700));
  return core::WriteFileAtomic(f.path, Serialize(f), 0600);
}

struct PluginSettings {
  int port = kDefaultZoteroPort;
  bool enabled = true;
};

PluginSettings ReadPluginSettings(const std::string& home_dir) {
  PluginSettings s;
  auto data =
      core::ReadFile(core::JoinPath(core::JoinPath(home_dir, ".velmstudy"), "zotero-mcp.json"));
  if (!data) return s;
  json j = core::ParseExternalJSON(*data);
  if (!j.is_object()) return s;
  auto port = j.find("port");
  long long p = port != j.end() && port->is_number_integer() ? port->get<long long>() : 0;
  // An absent, non-integer or out-of-range port returns the defaults and also ignores "enabled".
  // For example, {"port":80,"enabled":false} gives port 23121 with the entry enabled.
  if (p < 1024 || p > 65535) return s;
  s.port = static_cast<int>(p);
  auto enabled = j.find("enabled");
  if (enabled != j.end() && enabled->is_boolean()) s.enabled = enabled->get<bool>();
  return s;
}

// The server map of another client's file: "mcpServers" (Claude Desktop, Cursor, Claude Code),
// else VS Code's "servers" or "mcp"."servers".
const json* ImportedServers(const json& imported) {
  // "mcpServers" is tried first. When it is present but not an object, the search falls through to
  // "servers", then to "mcp"."servers".
  for (const char* key : {"mcpServers", "servers"}) {
    auto it = imported.find(key);
    if (it != imported.end() && it->is_object()) return &*it;
  }
  auto mcp = imported.find("mcp");
  if (mcp == imported.end() || !mcp->is_object()) return nullptr;
  auto it = mcp->find("servers");
  return it != mcp->end() && it->is_object() ? &*it : nullptr;
}

// A function-local static, so every call to Ensure shares one mutex.
std::mutex& EnsureMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string ZoteroDefinition(int port) {
  return core::Sprintf("{\"type\":\"http\",\"url\":\"http://127.0.0.1:%d/mcp\"}", port);
}

bool SameJSON(std::string_view a, std::string_view b) {
  json ja = core::ParseExternalJSON(a);
  json jb = core::ParseExternalJSON(b);
  if (ja.is_discarded() || jb.is_discarded()) return false;
  // Both are compared through their compact dumps, and nlohmann's default object sorts its keys,
  // so key order and spacing do not matter. Text that is not JSON never counts as equal.
  return ja.dump() == jb.dump();
}

core::Status Ensure(const std::string& profile_dir, const std::string& home_dir) {
  std::lock_guard lock(EnsureMutex());
  PluginSettings plugin = ReadPluginSettings(home_dir);
  McpFile f = TRY(ReadMcpFile(profile_dir, kPlainMessages));
  const bool has_entry = f.servers.contains(kZoteroServerName);
  auto managed = f.root.find(kManagedKey);
  // The entry is treated as its own only while it equals the stored managed copy. A missing or
  // null copy makes it foreign.
  const bool ours = has_entry && managed != f.root.end() && !managed->is_null() &&
                    SameJSON(f.servers[kZoteroServerName].dump(), managed->dump());
  if (has_entry && !ours) return core::Ok();  // edited or written by the user: theirs
  if (plugin.enabled) {
    json def = json::parse(ZoteroDefinition(plugin.port));
    f.servers[kZoteroServerName] = def;
    f.root[kManagedKey] = def;
  } else {
    // When the plug-in is disabled, the entry and its managed copy are removed together. When
    // there is no entry, nothing changes.
    if (!has_entry) return core::Ok();
    f.servers.erase(kZoteroServerName);
    f.root.erase(kManagedKey);
  }
  // A missing file has empty bytes, so the first run always writes it.
  if (Serialize(f) == f.bytes) return core::Ok();
  return WriteMcpFile(f);
}

core::Status RegisterZotero(const std::string& profile_dir, int port) {
  McpFile f = TRY(ReadMcpFile(profile_dir, kRegisterMessages));
  // kManagedKey is left untouched. Ensure then keeps this entry only if it happens to equal the
  // stored copy.
  if (port < 1 || port > 65535) port = kDefaultZoteroPort;
  f.servers[kZoteroServerName] = json::parse(ZoteroDefinition(port));
  return WriteMcpFile(f);
}

core::Result<std::vector<std::string>> ImportFromBytes(const std::string& profile_dir,
                                                       std::string_view bytes) {
  // The size limit is checked before parsing.
  if (bytes.size() > kMaxImportBytes) return core::Fail(kErrImportShape);
  json imported = core::ParseExternalJSON(bytes);
  if (!imported.is_object()) return core::Fail(kErrImportShape);
  const json* servers = ImportedServers(imported);
  if (servers == nullptr) return core::Fail(kErrImportShape);
  McpFile f = TRY(ReadMcpFile(profile_dir, kImportMessages));
  // Imported entries replace same-named ones; all others are kept.
  for (const auto& [name, def] : servers->items()) f.servers[name] = def;
  TRY(WriteMcpFile(f));
  std::vector<std::string> names;
  // The names are those of every server after the merge, in the object's sorted key order.
  for (const auto& [name, def] : f.servers.items()) names.push_back(name);
  return names;
}

}  // namespace velmdoc::agentmcp
