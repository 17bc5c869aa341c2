// Feature profiles: which downloaded components each product feature needs, and installing
// exactly those, one manifest per profile.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "resources/resources.h"

namespace velmdoc::resources {

using FeatureID = std::string;

struct Dependency {
  std::string ID;
  std::string Profile;
  std::string Slot;
  std::vector<FeatureID> Features;
};

inline constexpr char kFeaturePDFTranslate[] = "pdf-translate";
inline constexpr char kFeatureAgent[] = "agent";
inline constexpr char kAgentRuntimeSlot[] = "r-8i";

// The dependency table, in installation order.
const std::vector<Dependency>& Dependencies();
// The dependencies whose features name `feature` exactly; "unknown feature %q" when none.
core::Result<std::vector<Dependency>> FeatureDependencies(std::string_view feature);

// Whether each dependency's slot resolves now (Lookup), with the reason when it does not.
struct SlotState {
  std::string Slot;
  bool Ready = false;
  std::string Error;
};
std::vector<SlotState> InstalledState(const std::string& root, const std::vector<Dependency>& deps);

using ManifestFetcher = std::function<core::Result<Manifest>(
    const core::Context&, std::string_view base, std::string_view profile,
    std::string_view platform, std::string_view arch, std::string_view app_version)>;

struct DependencyInstall {
  std::string root;
  std::string api_base_url;
  std::string platform;
  std::string arch;
  std::string app_version;
  ProgressFunc progress;                // every report, as Ensure made it
  std::function<void(double)> overall;  // done bytes / total bytes, when set
  ManifestFetcher fetch = FetchManifest;
};

// What was installed and skipped across profiles, and the error that ended the run (the
// results of earlier profiles stay).
struct DependencyOutcome {
  EnsureResult result;
  std::optional<core::Error> error;
};

// Fetches every profile's manifest first (a failure installs nothing), then runs one Ensure per
// profile in the profile order.
DependencyOutcome EnsureDependencyResources(const core::Context& ctx,
                                            const std::vector<Dependency>& deps,
                                            const DependencyInstall& options);

}  // namespace velmdoc::resources
