/*
 * Locates the GTK window module at run time: candidate paths come from the executable's folder,
 * the first regular file found is loaded, and its exported entry function is called to hand back
 * the backend's function table.
 */
#include "desktop/gtk_backend.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "logging/std_log.h"
#include "platform/host.h"
#include "platform/module.h"

namespace velmdoc::desktop {
namespace {

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so DISPLAY="" names no display.
  return value != nullptr && *value != '\0';
}

// Beside the executable (the build tree), then the installation's private library folder.
std::vector<std::filesystem::path> ModuleCandidates() {
  auto exe = platform::ExecutablePath();
  // Without the executable's path there are no candidates, and the load is logged as not
  // installed.
  if (!exe) return {};
  std::filesystem::path bin = std::filesystem::path(*exe).parent_path();
  return {bin / kGtkModuleName, bin / VELMDOC_PRIVATE_LIBDIR_FROM_BIN / kGtkModuleName};
}

}  // namespace

bool DisplayNamed() { return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY"); }

const GtkBackend* LoadGtkBackend() {
  for (const std::filesystem::path& path : ModuleCandidates()) {
    std::error_code ec;
    // The error_code overload makes a failing stat skip the candidate instead of throwing.
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    auto entry = platform::LoadModuleSymbol(path.string(), kGtkBackendSymbol);
    // A file that exists but fails to load ends the search; later candidates are not tried.
    if (!entry) {
      logging::StdLogf("desktop: window backend unavailable: %v", entry.error());
      return nullptr;
    }
    return reinterpret_cast<GtkBackendEntry>(*entry)();
  }
  logging::StdLogf("desktop: window backend %s not installed", kGtkModuleName);
  return nullptr;
}

}  // namespace velmdoc::desktop
