#include "updater/skipped_version.h"

#include <nlohmann/json.hpp>

#include "core/files.h"

namespace velmdoc::updater {

std::string SkippedVersion(const std::string& data_dir) {
  auto text = core::ReadFile(core::JoinPath(data_dir, kUpdaterStateFileName));
  if (!text) return "";
  nlohmann::json state = nlohmann::json::parse(*text, nullptr, false);
  if (!state.is_object()) return "";
  auto it = state.find("skippedVersion");
  return it != state.end() && it->is_string() ? it->get<std::string>() : "";
}

core::Status SkipVersion(const std::string& data_dir, const std::string& version) {
  const nlohmann::json state = {{"skippedVersion", version}};
  return core::WriteFileAtomic(core::JoinPath(data_dir, kUpdaterStateFileName), state.dump(), 0600);
}

}  // namespace velmdoc::updater
