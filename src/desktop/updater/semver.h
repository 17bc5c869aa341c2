// Semantic versions (2.0.0) as update manifests use them: "1.2.20", "v1.3.0-beta.2+build.5".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmdoc::desktop::updater {

struct SemVer {
  long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; build metadata dropped
};

// Accepts an optional leading "v"/"V" and "MAJOR[.MINOR[.PATCH]]" with optional
// "-prerelease" and "+build"; nullopt for anything else.
std::optional<SemVer> ParseSemVer(std::string_view text);

// <0, 0, >0 by semantic-version precedence.
int CompareSemVer(const SemVer& a, const SemVer& b);

// True when `candidate` parses and is newer than `current` (which must parse too).
bool IsNewerVersion(std::string_view candidate, std::string_view current);

}  // namespace velmdoc::desktop::updater
