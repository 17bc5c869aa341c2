// Hands paths and URLs to the desktop: default application, file manager, browser.
// Programs started here belong to the user's session, not to Velmdoc: they are detached
// (their own session, not our descendants), so shutting Velmdoc down never kills the user's
// file manager or browser.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace velmdoc::platform {

// Opens a file, folder or URL with its associated program (xdg-open).
core::Status OpenWithDefault(const std::string& path_or_url);

// Shows `path` selected in the file manager (FileManager1.ShowItems over D-Bus when a
// session bus exists), else opens its folder.
core::Status RevealInFileManager(const std::string& path);

// Starts `argv` detached; fails only when it cannot be started at all.
core::Status StartDetached(const std::vector<std::string>& argv);

// The absolute path of `program` found in PATH, or empty.
std::string FindInPath(const std::string& program);

}  // namespace velmdoc::platform
