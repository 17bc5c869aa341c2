/*
 * Reads <profile>/mcp.json leniently: a missing file, invalid JSON or a wrong overall shape yields
 * no servers. Within each server entry, values of the wrong type are dropped instead of rejecting
 * the whole file.
 */
#include <fstream>
#include <sstream>

#include "agentservice/mcp.h"
#include "core/files.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

// Keeps only string values; anything that is not an object gives an empty map.
std::map<std::string, std::string> StringMap(const json& j) {
  std::map<std::string, std::string> out;
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace

std::vector<McpServerConfig> ReadMcpConfig(const std::string& profile_dir) {
  std::vector<McpServerConfig> out;
  if (profile_dir.empty()) return out;
  auto bytes = core::ReadFile(core::JoinPath(profile_dir, "mcp.json"));
  if (!bytes) return out;
  // With exceptions off, invalid JSON gives a discarded value, which fails the is_object check.
  json root = json::parse(*bytes, nullptr, false);
  if (!root.is_object() || !root.contains("mcpServers") || !root["mcpServers"].is_object()) {
    return out;
  }
  for (const auto& [name, def] : root["mcpServers"].items()) {
    if (!def.is_object()) continue;
    McpServerConfig c;
    c.name = name;
    c.command = def.value("command", "");
    if (def.contains("args") && def["args"].is_array()) {
      for (const auto& a : def["args"]) {
        if (a.is_string()) c.args.push_back(a.get<std::string>());
      }
    }
    c.env = StringMap(def.value("env", json::object()));
    c.url = def.value("url", "");
    // Both command and url are kept; the hub uses url first when both are set.
    c.headers = StringMap(def.value("headers", json::object()));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace velmdoc::agentservice
