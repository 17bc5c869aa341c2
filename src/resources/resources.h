// Downloaded runtime components: the manifest a server sends per profile, the local index of
// what is installed, lookup by slot, and the install transaction that brings a resource root in
// line with a manifest.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace velmdoc::resources {

// A slot's index entry exists but its files do not pass the path checks.
inline constexpr core::ErrorKind kErrResourceBroken{"indexed resource is broken"};

inline constexpr char kIndexFileName[] = "manifest.index.json";
inline constexpr char kLockFileName[] = ".resource-install.lock";

// One component, as listed in a manifest and recorded in the index.
struct Resource {
  std::string Slot;
  std::string ID;
  std::string Version;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string DownloadURL;
  std::string EntryRelPath;
  std::string Generation;  // set by the installer

  bool operator==(const Resource&) const = default;
};

struct Manifest {
  int SchemaVersion = 0;
  std::string Profile;
  std::map<std::string, std::vector<std::string>> Groups;  // passed through, not used
  std::vector<Resource> Resources;
};

struct Index {
  int SchemaVersion = 0;
  std::string Profile;
  std::vector<Resource> Resources;
};

// One installer report. Phases: "checking", "downloading", "installing", "ready", "error".
struct Progress {
  std::string Slot;
  std::string ID;
  std::string Phase;
  std::int64_t Written = 0;
  std::int64_t Total = 0;
  std::string Error;
};
using ProgressFunc = std::function<void(const Progress&)>;

// What one Ensure run did (slot names).
struct EnsureResult {
  std::vector<std::string> Installed;
  std::vector<std::string> Skipped;
  std::vector<std::string> CleanupWarnings;
};

// Checks an installed or new generation: the context, the entry file's absolute path, the
// resource.
using Validator =
    std::function<core::Status(const core::Context&, const std::string& entry, const Resource&)>;

struct Limits {
  std::int64_t MaxDownloadBytes = std::int64_t{512} << 20;
  std::int64_t MaxEntries = 4096;
  std::int64_t MaxUnpackedBytes = std::int64_t{1} << 30;
};

// <data folder>/resources.
core::Result<std::string> DefaultRoot();

// GET <base>/api/resources/manifest?appVersion=&arch=&platform=&profile= (20 s), with or
// without the gateway envelope.
core::Result<Manifest> FetchManifest(const core::Context& ctx, std::string_view api_base_url,
                                     std::string_view profile, std::string_view platform,
                                     std::string_view arch, std::string_view app_version);

struct LookupResult {
  std::string Entry;  // absolute path of the verified entry file
  Resource Record;
};
// The first index entry of `slot`, its whole path verified (no links, right file types, no
// escape). A missing index or slot Is(core::kErrNotExist); a failed check Is(kErrResourceBroken).
core::Result<LookupResult> Lookup(const std::string& root, std::string_view slot);
// Lookup under DefaultRoot, reporting only the entry path.
std::optional<std::string> Resolve(std::string_view slot);

// Installs every resource of `manifest` not yet installed in its exact generation and rewrites
// the index, as one transaction under the root's in-process gate and cross-process file lock.
// On any failure this run's generations are removed and the index stays as it was.
core::Result<EnsureResult> Ensure(const core::Context& ctx, const std::string& root,
                                  const ProgressFunc& progress, const Manifest& manifest);
core::Result<EnsureResult> EnsureWithOptions(const core::Context& ctx, const std::string& root,
                                             const Validator& validator, const Limits& limits,
                                             const ProgressFunc& progress,
                                             const Manifest& manifest);

}  // namespace velmdoc::resources
