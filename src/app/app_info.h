// Records of the About pane and the update check, with their JSON forms.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velmdoc::app {

struct AppInfo {
  std::string name;
  std::string version;
  std::string buildTime;
  std::string platform;
  std::string arch;
  std::string copyright;
  std::string description;
};

struct ReleaseInfo {
  std::string version;
  std::string releaseNotes;
  std::string downloadUrl;
  bool mandatory = false;
};

struct CheckResult {
  std::string currentVersion;
  bool updateAvailable = false;
  std::string error;                   // omitted when empty
  std::optional<ReleaseInfo> release;  // omitted when absent
};

void to_json(nlohmann::json& j, const AppInfo& info);
void to_json(nlohmann::json& j, const ReleaseInfo& release);
void to_json(nlohmann::json& j, const CheckResult& result);

}  // namespace velmdoc::app
