/*
 * Collects vault directories from Obsidian's JSON configuration files. It keeps each "vaults"
 * entry whose cleaned path is an existing absolute directory that is not already listed, then
 * sorts them. GetVaultOptions adds the stored path to that list and picks the selection.
 */
#include "notes/obsidian.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/strings.h"

namespace velmdoc::notes {
namespace {

using nlohmann::json;

bool IsAbsoluteDir(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

bool Contains(const std::vector<VaultInfo>& vaults, const std::string& path) {
  return std::any_of(vaults.begin(), vaults.end(),
                     [&](const VaultInfo& v) { return v.path == path; });
}

void SortVaults(std::vector<VaultInfo>& vaults) {
  std::sort(vaults.begin(), vaults.end(), [](const VaultInfo& a, const VaultInfo& b) {
    std::string la = core::AsciiLower(a.name), lb = core::AsciiLower(b.name);
    // Names compare with ASCII case folded, and equal names fall back to the path, so two vaults
    // called "Notes" keep a fixed order.
    return la != lb ? la < lb : a.path < b.path;
  });
}

core::Error Wrapped(const core::ErrorKind& kind, const core::Error& cause) {
  return core::Error::WithCauses(std::string(kind.text) + ": " + cause.text(), {cause}, &kind);
}

core::Status AddVaultsFrom(const std::string& file, std::vector<VaultInfo>& out) {
  auto raw = core::ReadFile(file);
  if (!raw) {
    // A missing file adds nothing. A read failure, or a top level that is not a JSON object,
    // fails; a missing "vaults" object is not an error.
    if (core::Is(raw.error(), core::kErrNotExist)) return {};
    return core::Fail(Wrapped(kErrVaultListRead, raw.error()));
  }
  json doc = json::parse(*raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return core::Fail(Wrapped(kErrVaultListParse, core::Error("invalid JSON in " + file)));
  auto vaults = doc.find("vaults");
  if (vaults == doc.end() || !vaults->is_object()) return {};
  for (const auto& [id, entry] : vaults->items()) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
    std::string path = core::CleanPath(entry["path"].get<std::string>());
    if (!IsAbsoluteDir(path) || Contains(out, path)) continue;
    out.push_back({path, core::BaseName(path)});
  }
  return {};
}

}  // namespace

core::Result<std::vector<VaultInfo>> GetVaultPaths(const std::vector<std::string>& config_files) {
  std::vector<VaultInfo> vaults;
  // The first file that fails ends the whole call.
  for (const auto& file : config_files) TRY(AddVaultsFrom(file, vaults));
  SortVaults(vaults);
  return vaults;
}

core::Result<VaultOptions> GetVaultOptions(const std::vector<std::string>& config_files,
                                           const std::string& stored_path) {
  VaultOptions options;
  auto found = GetVaultPaths(config_files);
  bool stored_usable = IsAbsoluteDir(stored_path);
  // A listing failure is reported only when the stored path cannot stand in for it; otherwise the
  // list starts empty.
  if (!found && !stored_usable) return core::Fail(found.error());
  if (found) options.vaults = std::move(*found);
  if (stored_usable) {
    std::string path = core::CleanPath(stored_path);
    if (!Contains(options.vaults, path)) options.vaults.push_back({path, core::BaseName(path)});
    options.selected = path;
  }
  // Sorted again because the stored vault may have been appended.
  SortVaults(options.vaults);
  // With no stored path, one discovered vault is selected; with two, the selection stays empty.
  if (options.selected.empty() && options.vaults.size() == 1)
    options.selected = options.vaults.front().path;
  return options;
}

}  // namespace velmdoc::notes
