// Launch at login and file-manager context-menu entries for the current user.
// Linux: an XDG autostart entry, and file-manager actions (a desktop entry with Actions=, a
// Nautilus script per entry, a Dolphin service menu per entry). Every file written here carries
// a marker, and removal deletes only files that carry it.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace velmdoc::platform {

// Which selection a context-menu entry is offered for.
enum class MenuTarget { kFiles, kFolders, kPDFsAndFolders };

struct MenuEntry {
  std::string id;     // stable, ASCII: names the entry's files
  std::string label;  // the menu text
  MenuTarget target;
  // Arguments after the executable and before the selected paths.
  std::vector<std::string> args;
};

// File managers that get their own kind of entry besides the desktop entry.
struct FileManagers {
  bool nautilus = false;
  bool dolphin = false;
};

// Nautilus and Dolphin, each when its program is found in PATH.
FileManagers DetectFileManagers();

// Writes every entry for `exe`, replacing older ones. On failure nothing of ours is left.
core::Status RegisterMenuEntries(const std::string& exe, const std::vector<MenuEntry>& entries,
                                 FileManagers managers);
// Removes every entry file of `entries` that we wrote, for every file manager; the first error
// is returned after all were attempted.
core::Status RemoveMenuEntries(const std::vector<MenuEntry>& entries);

// The autostart entry: runs `exe` with `args` at login.
core::Status EnableAutostart(const std::string& exe, const std::vector<std::string>& args);
core::Status DisableAutostart();

// Where the files live (for tests and clean-up reports).
std::string AutostartEntryPath();
std::vector<std::string> MenuEntryPaths(const std::vector<MenuEntry>& entries);

}  // namespace velmdoc::platform
