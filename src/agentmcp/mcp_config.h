// mcp.json in the agent's profile folder: three writers (imports, the explicit Zotero
// registration and the automatic Zotero entry) that merge instead of overwrite, refuse a file
// they cannot parse, and replace it atomically.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velmdoc::agentmcp {

inline constexpr const char* kZoteroServerName = "velm-mcp";
inline constexpr const char* kManagedKey = "_velmManagedZoteroMCP";
inline constexpr int kDefaultZoteroPort = 23121;
inline constexpr std::size_t kMaxImportBytes = 1048576;

inline constexpr core::ErrorKind kErrImportShape{"请选择包含 mcpServers 对象的 MCP 配置"};

// Keeps the automatic Zotero entry in line with the plug-in's settings (home/.velmstudy/
// zotero-mcp.json), only while the entry is still the one written here. Writes only on change.
core::Status Ensure(const std::string& profile_dir, const std::string& home_dir);

// Sets the Zotero entry for `port` (23121 outside 1..65535); the entry is the user's from then on.
core::Status RegisterZotero(const std::string& profile_dir, int port);

// Merges the "mcpServers" of `bytes` into the profile's file; the names of all its servers.
core::Result<std::vector<std::string>> ImportFromBytes(const std::string& profile_dir,
                                                       std::string_view bytes);

// Both parse as JSON with the same canonical encoding.
bool SameJSON(std::string_view a, std::string_view b);

// The Zotero server definition for `port`.
std::string ZoteroDefinition(int port);

}  // namespace velmdoc::agentmcp
