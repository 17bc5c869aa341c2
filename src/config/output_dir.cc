/*
 * Picks the folder for output files: a folder remembered in the configuration when set, else
 * Downloads/Velmdoc under the home directory read from USERPROFILE, then HOME.
 */
#include "config/output_dir.h"

#include <cstdlib>

#include "core/files.h"

namespace velmdoc::config {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

core::Result<std::string> DefaultOutputDir() {
  std::string home = EnvOrEmpty("USERPROFILE");
  if (home.empty()) home = EnvOrEmpty("HOME");
  if (home.empty()) return core::Fail(core::Error("$HOME is not defined"));
  return core::JoinPath(core::JoinPath(home, "Downloads"), "Velmdoc");
}

std::string ResolveOutputDir(const Config& cfg) {
  if (!cfg.LastOutputDir.empty()) return cfg.LastOutputDir;
  // If no home directory can be found, the result is an empty text instead of an error.
  return DefaultOutputDir().value_or(std::string());
}

}  // namespace velmdoc::config
