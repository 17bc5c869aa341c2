// Obsidian vaults: the ones Obsidian's own configuration lists, and the one the user chose.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace velmdoc::notes {

inline constexpr core::ErrorKind kErrVaultListRead{"无法读取 Obsidian 知识库列表"};
inline constexpr core::ErrorKind kErrVaultListParse{"无法解析 Obsidian 知识库列表"};

struct VaultInfo {
  std::string path;  // cleaned, absolute
  std::string name;  // last element of the path
};

struct VaultOptions {
  std::vector<VaultInfo> vaults;
  std::string selected;  // a vault path or empty
};

// The existing vault directories named in `config_files` (missing files are skipped), sorted by
// lower-cased name, then path.
core::Result<std::vector<VaultInfo>> GetVaultPaths(const std::vector<std::string>& config_files);

// The discovered vaults plus the stored one, which is selected while it exists; a single vault
// is selected when nothing else is.
core::Result<VaultOptions> GetVaultOptions(const std::vector<std::string>& config_files,
                                           const std::string& stored_path);

}  // namespace velmdoc::notes
