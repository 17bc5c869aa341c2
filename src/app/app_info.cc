/*
 * Serializes the About-pane record, the release record and the update-check result to JSON,
 * writing the keys in the order listed. An update result carries "error" and "release" only when
 * they are set, and the release goes through its own converter.
 */
#include "app/app_info.h"

namespace velmdoc::app {

void to_json(nlohmann::json& j, const AppInfo& info) {
  j = nlohmann::ordered_json{{"name", info.name},
                             {"version", info.version},
                             {"buildTime", info.buildTime},
                             {"platform", info.platform},
                             {"arch", info.arch},
                             {"copyright", info.copyright},
                             {"description", info.description}};
}

void to_json(nlohmann::json& j, const ReleaseInfo& release) {
  j = nlohmann::ordered_json{{"version", release.version},
                             {"releaseNotes", release.releaseNotes},
                             {"downloadUrl", release.downloadUrl},
                             {"mandatory", release.mandatory}};
}

// The fields currentVersion and updateAvailable are always written, so an empty result still
// reports the version and false.
void to_json(nlohmann::json& j, const CheckResult& result) {
  nlohmann::ordered_json out{{"currentVersion", result.currentVersion},
                             {"updateAvailable", result.updateAvailable}};
  if (!result.error.empty()) out["error"] = result.error;
  if (result.release) out["release"] = nlohmann::json(*result.release);
  j = out;
}

}  // namespace velmdoc::app
