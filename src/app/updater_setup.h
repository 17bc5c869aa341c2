// The updater's configuration: manifest URL from the configured gateway, this build's identity.
#pragma once

#include <optional>
#include <string>

#include "app/app.h"

namespace velmdoc::app {

// The updater's state for its page: {state, version?, notes?, progress?, error?}.
inline constexpr char kUpdateProgressEvent[] = "velmdoc:update-progress";

// "<base>/api/app/velmdoc/update-manifest" with trailing slashes of `base` removed.
std::string ManifestURL(std::string base);

// Loads the configuration afresh: `api_base_url` when it loads and is set, else the default
// gateway base URL.
std::optional<UpdaterSetup> MakeUpdaterSetup();

}  // namespace velmdoc::app
