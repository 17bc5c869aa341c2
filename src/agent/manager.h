// The agent runtime manager: whether the runtime is installed, intact and working (its doctor
// passes), what the resource server offers, and installs or updates through the installer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/layout.h"
#include "agent/probe.h"
#include "agent/runtime_resources.h"
#include "core/context.h"
#include "core/result.h"

namespace velmdoc::agent {

inline constexpr core::ErrorKind kErrOperationInProgress{
    "claude runtime operation already in progress"};
inline constexpr core::ErrorKind kErrBundledUnavailable{"bundled Agent runtime is unavailable"};

struct Status {
  std::string State = "uninitialized";  // "uninitialized", "broken", "ready", "offline"
  std::string InstalledVersion;
  std::string InstalledResourceVersion;
  std::string AvailableVersion;
  std::string AvailableResourceVersion;
  bool UpdateAvailable = false;
  bool Busy = false;
  std::int64_t DownloadSize = 0;
  std::string EntryPath;
  std::string ClaudePath;
  std::string ServiceState = "stopped";
  std::string InstalledAgentVersion;
  std::string InstalledClaudeVersion;
  std::string ConfigDir;
  std::string WorkspacesDir;
  std::string CheckError;
  std::string Error;
};

nlohmann::json StatusToJSON(const Status& s);

// The status and the first failure of an install or update.
struct Outcome {
  Status status;
  core::Status result;
};

using DoctorProbe =
    std::function<core::Result<DoctorResult>(const core::Context&, const DoctorRequest&)>;

struct ManagerOptions {
  std::string app_data_dir;
  RuntimeResources resources;
  DoctorProbe doctor;  // ProbeDoctor when unset
  // The application's environment the private one is built from; this process's when unset.
  std::function<std::vector<std::string>()> environment;
  std::chrono::milliseconds background_deadline{10000};
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);

  const Layout& layout() const { return layout_; }
  core::Result<Layout> Prepare() const { return SecurePrivateLayout(layout_); }
  // Installed resource, layout and doctor.
  Status LocalStatus(const core::Context& ctx);
  // The local status plus what the resource server offers.
  Status Check(const core::Context& ctx);
  // The built-in service at `entry` (see ResolveBuiltinService): "ready" with the version its
  // doctor reports, else "broken". It runs without a companion.
  Status BuiltinStatus(const core::Context& ctx, const std::string& entry);
  Outcome Initialize(const core::Context& ctx, const ProgressFunc& progress);
  Outcome Update(const core::Context& ctx, const ProgressFunc& progress);

 private:
  Status Initial() const;
  Status BackgroundStatus();
  Outcome ActivateAvailable(const core::Context& ctx, const ProgressFunc& progress, bool update);
  core::Status InstallResource(const core::Context& ctx, const RuntimeManifest& fetched,
                               const RuntimeResource& resource, const ProgressFunc& progress);
  core::Result<DoctorResult> RunDoctor(const core::Context& ctx, const std::string& entry,
                                       const std::string& claude, const Layout& secured);
  void Remember(Status s, bool interrupted);

  const ManagerOptions options_;
  const Layout layout_;
  const std::string resource_root_;
  std::mutex operation_mu_;
  std::atomic<bool> busy_ = false;
  mutable std::shared_mutex status_mu_;
  Status last_local_;  // guarded by status_mu_
};

// The companion beside the service executable: it must be a regular file.
core::Result<std::string> CompanionClaude(const std::string& entry_path);

// The runtime picked from a manifest: profile "claude-runtime", slot "r-8i", a valid version.
core::Result<RuntimeResource> QorvResource(const RuntimeManifest& manifest);

// The development runtime beside the executable: agent/<os>-<arch>/{qorv,claude}.
core::Result<std::pair<std::string, std::string>> ResolveBundledPaths(const std::string& exe,
                                                                      std::string_view os,
                                                                      std::string_view arch);

// Our own service beside the executable, velmdoc-agent: the last runtime source, after the
// installed slot and the development runtime.
core::Result<std::string> ResolveBuiltinService(const std::string& exe);

}  // namespace velmdoc::agent
