// What the runtime manager needs of the resource installer, as a seam: the application fills
// it with the installer's lookup, manifest fetch and install; tests fill it with fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "resources/resources.h"

namespace velmdoc::agent {

inline constexpr const char* kRuntimeSlot = "r-8i";
inline constexpr const char* kRuntimeProfile = "claude-runtime";

// The installer's records of a manifest and of the installed index.
using RuntimeResource = resources::Resource;
using RuntimeManifest = resources::Manifest;

// The installer's progress record.
struct InstallProgress {
  std::string slot;
  std::string id;
  std::string phase;  // "checking", "downloading", "installing", "ready", "error"
  std::int64_t written = 0;
  std::int64_t total = 0;
  std::string error;
};
using ProgressFunc = std::function<void(const InstallProgress&)>;

// Checks a staged copy before the installer activates it.
using InstallValidator = resources::Validator;

struct InstallRequest {
  std::string root;
  RuntimeManifest manifest;  // this resource only
  std::int64_t max_download = 0;
  int max_files = 0;
  std::int64_t max_extracted = 0;
  ProgressFunc progress;
  InstallValidator validate;
};

struct InstalledRuntime {
  std::string entry_path;
  RuntimeResource resource;
};

struct RuntimeResources {
  // The verified entry path and index record of `slot` under `root`; an error that Is
  // core::kErrNotExist when nothing is installed in the slot.
  std::function<core::Result<InstalledRuntime>(const std::string& root, const std::string& slot)>
      lookup;
  // The resource server's manifest for the runtime's profile; none: no server to ask.
  std::function<core::Result<RuntimeManifest>(const core::Context& ctx)> fetch_manifest;
  // One install transaction; the answer is the installer's clean-up warnings.
  std::function<core::Result<std::vector<std::string>>(const core::Context& ctx,
                                                       const InstallRequest& request)>
      install;
};

}  // namespace velmdoc::agent
