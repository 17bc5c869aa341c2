// File access confined to the files and folders the user attached to a turn. Paths are cleaned
// lexically, must lie in an attached path, and are opened one component at a time from the
// attached folder without following any symbolic link, so neither "..", nor a link, nor a swap
// of a component during the walk leads outside.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velmdoc::agentservice {

inline constexpr core::ErrorKind kErrNotAttached{"path is not inside an attached file or folder"};

class Confinement {
 public:
  // Keeps the paths that exist, resolved once (the user chose them, links included).
  static Confinement FromPaths(const std::vector<std::string>& paths);

  const std::vector<std::string>& roots() const { return roots_; }
  // `path` absolute, or relative to the first attached folder, as an absolute clean path inside
  // an attached path; kErrNotAttached otherwise.
  core::Result<std::string> Resolve(std::string_view path) const;
  // An open descriptor (the caller closes it) for reading, or for writing with O_CREAT|O_TRUNC.
  core::Result<int> Open(std::string_view path, bool for_write = false) const;
  // A directory descriptor for listing (O_DIRECTORY).
  core::Result<int> OpenDirectory(std::string_view path) const;

 private:
  core::Result<int> Walk(const std::string& resolved, int last_flags) const;
  std::vector<std::string> roots_;
};

}  // namespace velmdoc::agentservice
