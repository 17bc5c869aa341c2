// Launch at login, the file-manager entries, the installer's option file and the uninstall
// clean-up: how the settings reach outside the application.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/desktop_integration.h"

namespace velmdoc::shellmenu {

// The context-menu entries: the two conversion entries and "用 Velmdoc 翻译".
const std::vector<platform::MenuEntry>& MenuEntries();

// Registers the entries for `exe` (enabled) or removes them.
core::Status SyncContextMenu(const std::string& exe, bool enabled, platform::FileManagers managers);
// The same for the running executable and the file managers found on this machine; failures are
// dropped, as every caller ignores them.
void SyncContextMenuFromConfig(const config::Config& cfg);

// Registers launch at login ("--tray-only") for the running executable, or removes it.
void SyncAutostart(bool enabled);

// Settings found in the installer's option file.
struct InstallOptions {
  std::optional<bool> launch_at_login;
  std::optional<bool> context_menu_enabled;
};
InstallOptions ParseInstallOptions(std::istream& in);

// Applies "install.options" in `install_dir` to the configuration, calls `sync` with the saved
// record, and deletes the file. A file with neither key is deleted and changes nothing.
void ApplyInstallOptions(const std::string& install_dir,
                         const std::function<void(const config::Config&)>& sync);

// Removes the menu entries and the autostart entry; silent.
void RunUninstallCleanup();

}  // namespace velmdoc::shellmenu
