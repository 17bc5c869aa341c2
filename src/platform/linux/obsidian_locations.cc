#include "platform/obsidian_locations.h"

#include <cstdlib>

namespace velmdoc::platform {
namespace {

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '/' ? std::string(v) : fallback;
}

}  // namespace

// The counterpart of the roaming application data folder is the XDG configuration folder;
// the Flatpak and Snap packages keep theirs inside their sandboxes.
std::vector<std::string> ObsidianConfigFiles() {
  const char* home_env = std::getenv("HOME");
  std::string home = home_env != nullptr ? home_env : "";
  std::vector<std::string> files{EnvOr("XDG_CONFIG_HOME", home + "/.config") +
                                 "/obsidian/obsidian.json"};
  if (home.empty()) return files;
  files.push_back(home + "/.var/app/md.obsidian.Obsidian/config/obsidian/obsidian.json");
  files.push_back(home + "/snap/obsidian/current/.config/obsidian/obsidian.json");
  return files;
}

}  // namespace velmdoc::platform
