/*
 * Carries settings out to the desktop: the file-manager entries, launch at login, and the option
 * file an installer leaves in the install folder. ApplyInstallOptions reads that file with
 * ParseInstallOptions and folds its keys into the saved configuration. It then passes the saved
 * record to the caller's sync callback. The file is deleted only after a successful save, or at
 * once when it sets neither key. The sync functions drop platform errors, as noted where each one
 * ignores its error.
 */
#include "shellmenu/shellmenu.h"

#include <unistd.h>

#include <fstream>

#include "core/files.h"
#include "core/strings.h"
#include "logging/std_log.h"
#include "platform/host.h"

namespace velmdoc::shellmenu {
namespace {

constexpr char kOptionFileName[] = "install.options";
constexpr std::size_t kMaxOptionLine = 64 * 1024;

}  // namespace

const std::vector<platform::MenuEntry>& MenuEntries() {
  // Built once on first call and shared; registering and removing use the same list, so removal
  // matches what was registered.
  static const std::vector<platform::MenuEntry> entries = {
      {"convert", "用 Velmdoc 转换", platform::MenuTarget::kFiles, {"--convert"}},
      {"convert-folder",
       "用 Velmdoc 转换此文件夹",
       platform::MenuTarget::kFolders,
       {"--convert-folder"}},
      {"translate", "用 Velmdoc 翻译", platform::MenuTarget::kPDFsAndFolders, {"translate"}},
  };
  return entries;
}

core::Status SyncContextMenu(const std::string& exe, bool enabled,
                             platform::FileManagers managers) {
  // Removal needs no executable path, only the entry list.
  if (!enabled) return platform::RemoveMenuEntries(MenuEntries());
  std::string trimmed(core::TrimSpace(exe));
  return platform::RegisterMenuEntries(trimmed, MenuEntries(), managers);
}

void SyncContextMenuFromConfig(const config::Config& cfg) {
  auto exe = platform::ExecutablePath();
  // Without the executable's path nothing is changed, neither registering nor removing.
  if (!exe) return;
  core::IgnoreError(SyncContextMenu(*exe, cfg.ContextMenuEnabled, platform::DetectFileManagers()),
                    "the menu is synced again at the next start or settings change");
}

void SyncAutostart(bool enabled) {
  if (!enabled) {
    core::IgnoreError(platform::DisableAutostart(), "synced again at the next settings change");
    return;
  }
  // If the executable's path cannot be found, enabling does nothing.
  if (auto exe = platform::ExecutablePath()) {
    core::IgnoreError(platform::EnableAutostart(*exe, {"--tray-only"}),
                      "synced again at the next settings change");
  }
}

InstallOptions ParseInstallOptions(std::istream& in) {
  InstallOptions out;
  std::string raw;
  while (std::getline(in, raw)) {
    // A line past the limit ends the reading; what came before still counts.
    if (raw.size() > kMaxOptionLine) break;
    std::string_view line = core::TrimSpace(raw);
    // Blank lines and lines starting with "#" are skipped; lines without "=" are ignored below.
    if (line.empty() || line.starts_with('#')) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = core::TrimSpace(line.substr(0, eq));
    // Only "1" means on; any other value, such as "true" or "yes", sets the key to false. A
    // repeated key keeps its last value.
    bool on = core::TrimSpace(line.substr(eq + 1)) == "1";
    if (key == "launchAtLogin") out.launch_at_login = on;
    if (key == "contextMenuEnabled") out.context_menu_enabled = on;
  }
  return out;
}

void ApplyInstallOptions(const std::string& install_dir,
                         const std::function<void(const config::Config&)>& sync) {
  const std::string path = core::JoinPath(install_dir, kOptionFileName);
  std::ifstream in(path);
  // A missing or unreadable file means there is nothing to apply.
  if (!in) return;
  InstallOptions options = ParseInstallOptions(in);
  in.close();
  // A file that sets neither key is deleted and the configuration is left untouched.
  if (!options.launch_at_login && !options.context_menu_enabled) {
    ::unlink(path.c_str());
    return;
  }
  auto loaded = config::Load();
  // A failed load starts from the defaults, so the saved record is the defaults plus these keys.
  config::Config cfg = loaded ? *loaded : config::DefaultConfig();
  if (options.launch_at_login) cfg.LaunchAtLogin = *options.launch_at_login;
  if (options.context_menu_enabled) cfg.ContextMenuEnabled = *options.context_menu_enabled;
  cfg = config::Normalize(std::move(cfg));
  // Unsaved, the file stays so that the next start applies it again.
  if (auto saved = config::Save(cfg); !saved) {
    logging::StdLogf("install options kept for the next start: %v", saved.error());
    return;
  }
  // Sync runs only after the save succeeds, so the desktop follows the stored settings.
  if (sync) sync(cfg);
  ::unlink(path.c_str());
}

void RunUninstallCleanup() {
  // Uninstalling goes on whatever is already gone.
  core::IgnoreError(platform::RemoveMenuEntries(MenuEntries()), "uninstalling");
  // Runs even when removing the menu entries failed.
  core::IgnoreError(platform::DisableAutostart(), "uninstalling");
}

}  // namespace velmdoc::shellmenu
