// The agent's private folders below the application data directory, and the checks that keep
// links or files planted in their place from being followed.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace velmdoc::agent {

struct Layout {
  std::string AppDataDir;
  std::string ProfileDir;     // the companion's configuration folder and private home
  std::string TempDir;        // the private temporary folder
  std::string WorkspacesDir;  // working folder of the service and of the doctor
  std::string DiscoveryPath;  // agent-connection.json
};

// Path arithmetic only; creates nothing.
Layout NewLayout(std::string_view app_data_dir);

// Creates the folders 0700 (each inspected without following links) and returns the layout of
// the resolved data directory.
core::Result<Layout> SecurePrivateLayout(const Layout& layout);

// parent/name: created 0700 when missing; a link or a non-directory there is refused.
core::Result<std::string> SecurePrivateDirectory(const std::string& parent,
                                                 const std::string& name);

// True when `path` is `root` or below it, lexically (a child named "..x" is inside).
bool PathWithinRoot(std::string_view root, std::string_view path);

}  // namespace velmdoc::agent
