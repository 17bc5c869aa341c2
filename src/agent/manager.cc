/*
 * Tracks the agent runtime. LocalStatus finds the installed resource, checks the companion beside
 * it, secures the private layout, validates the version and runs the doctor, then remembers the
 * outcome in last_local_ unless the probe was interrupted. Check adds what the fetched manifest
 * offers. Initialize and Update share ActivateAvailable, which lets one operation run at a time
 * through busy_ and operation_mu_ and answers concurrent callers with the remembered status. It
 * installs through the injected installer, whose validate hook repeats the companion and doctor
 * checks on the staged entry.
 */
#include "agent/manager.h"

#include <sys/stat.h>

#include <cerrno>

#include "agent/environment.h"
#include "agent/version.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "platform/process.h"

namespace velmdoc::agent {
namespace {

// Install limits of the runtime's archive.
constexpr std::int64_t kMaxDownload = 536870912;
// Together with kMaxDownload, these limits are passed unchanged in every InstallRequest.
constexpr int kMaxFiles = 4096;
constexpr std::int64_t kMaxExtracted = 1073741824;

const std::string kClaudeName = "claude";
const std::string kBuiltinName = "velmdoc-agent";
const std::string kQorvName = "qorv";

// Separates a cancelled or timed-out probe from a real failure, so LocalStatus can avoid
// remembering a status caused only by the deadline.
bool Interrupted(const core::Context& ctx, const core::Error& err) {
  return ctx.IsDone() || err.Is(core::kErrCanceled) || err.Is(core::kErrDeadlineExceeded);
}

}  // namespace

// Four text fields (state, serviceState, configDir, workspacesDir) are always written, even when
// empty. The other strings are omitted when empty, downloadSize is omitted when zero, and both
// booleans always appear.
nlohmann::json StatusToJSON(const Status& s) {
  nlohmann::json j = nlohmann::json::object();
  auto text = [&j](const char* key, const std::string& v, bool omit_empty = true) {
    if (!omit_empty || !v.empty()) j[key] = v;
  };
  text("state", s.State, false);
  text("installedVersion", s.InstalledVersion);
  text("installedResourceVersion", s.InstalledResourceVersion);
  text("availableVersion", s.AvailableVersion);
  text("availableResourceVersion", s.AvailableResourceVersion);
  j["updateAvailable"] = s.UpdateAvailable;
  j["busy"] = s.Busy;
  if (s.DownloadSize != 0) j["downloadSize"] = s.DownloadSize;
  text("entryPath", s.EntryPath);
  text("claudePath", s.ClaudePath);
  text("serviceState", s.ServiceState, false);
  text("installedAgentVersion", s.InstalledAgentVersion);
  text("installedClaudeVersion", s.InstalledClaudeVersion);
  text("configDir", s.ConfigDir, false);
  text("workspacesDir", s.WorkspacesDir, false);
  text("checkError", s.CheckError);
  text("error", s.Error);
  return j;
}

core::Result<std::string> CompanionClaude(const std::string& entry_path) {
  // For an entry "/r/qorv" the companion is "/r/claude". lstat is used, so a link in that place
  // fails the regular-file test.
  std::string path = core::JoinPath(core::DirName(entry_path), kClaudeName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    auto cause = core::Error::FromErrno("lstat", path, errno);
    return core::Fail(core::Errorf("agent: private Claude companion missing: %w", cause));
  }
  if (!S_ISREG(st.st_mode)) {
    return core::Fail(core::Error("agent: private Claude companion is not a regular file"));
  }
  return path;
}

core::Result<RuntimeResource> QorvResource(const RuntimeManifest& manifest) {
  if (manifest.Profile != kRuntimeProfile) {
    return core::Fail(core::Errorf("agent: unexpected resource profile %q", manifest.Profile));
  }
  // The first resource in the slot decides the result: an unparsable version fails the call
  // instead of falling through to a later entry.
  for (const auto& r : manifest.Resources) {
    if (r.Slot != kRuntimeSlot) continue;
    TRY(ParseSimpleVersion(r.Version));
    return r;
  }
  return core::Fail(core::Errorf("agent: resource slot %s missing", kRuntimeSlot));
}

core::Result<std::pair<std::string, std::string>> ResolveBundledPaths(const std::string& exe,
                                                                      std::string_view os,
                                                                      std::string_view arch) {
  std::string dir = core::DirName(exe);
  // On darwin the agent folder sits under ../Resources. For example, exe "/A/MacOS/app" with arch
  // "arm64" gives "/A/Resources/agent/darwin-arm64" once CleanPath folds the "..".
  std::string agent =
      os == "darwin" ? core::JoinPath(dir, "../Resources/agent") : core::JoinPath(dir, "agent");
  std::string runtime =
      core::CleanPath(core::JoinPath(agent, std::string(os) + "-" + std::string(arch)));
  // Only windows adds ".exe", to both the entry and the companion, and both files must exist for
  // either to be returned.
  std::string suffix = os == "windows" ? ".exe" : "";
  std::string entry = core::JoinPath(runtime, kQorvName + suffix);
  std::string claude = core::JoinPath(runtime, kClaudeName + suffix);
  if (!core::IsRegularFile(entry) || !core::IsRegularFile(claude)) {
    return core::Fail(kErrBundledUnavailable);
  }
  return std::make_pair(entry, claude);
}

core::Result<std::string> ResolveBuiltinService(const std::string& exe) {
  std::string entry = core::JoinPath(core::DirName(exe), kBuiltinName);
  if (!core::IsRegularFile(entry))
    return core::Fail(core::Error("built-in agent service is unavailable"));
  return entry;
}

// layout_ is built from the member options_, not from the moved-from parameter. This relies on
// options_ being declared before layout_ and resource_root_.
Manager::Manager(ManagerOptions options)
    : options_(std::move(options)),
      layout_(NewLayout(options_.app_data_dir)),
      resource_root_(core::JoinPath(layout_.AppDataDir, "resources")) {
  last_local_ = Initial();
}

Status Manager::Initial() const {
  Status s;
  s.ConfigDir = layout_.ProfileDir;
  s.WorkspacesDir = layout_.WorkspacesDir;
  s.Busy = busy_.load();
  return s;
}

core::Result<DoctorResult> Manager::RunDoctor(const core::Context& ctx, const std::string& entry,
                                              const std::string& claude, const Layout& secured) {
  auto env = options_.environment ? options_.environment() : platform::CurrentEnvironment();
  // The doctor runs in the secured workspaces folder with a private environment filtered from the
  // application's variables. An injected doctor replaces ProbeDoctor when one is set.
  DoctorRequest request{entry, claude, "", PrivateEnvironment(env, secured), secured.WorkspacesDir};
  if (options_.doctor) return options_.doctor(ctx, request);
  return ProbeDoctor(ctx, request);
}

void Manager::Remember(Status s, bool interrupted) {
  // Interrupted results are dropped so that a cancelled probe does not replace the last good
  // status. The offer fields are cleared because last_local_ describes only the local install and
  // is what busy callers receive.
  if (interrupted) return;
  s.Busy = false;
  s.AvailableVersion.clear();
  s.AvailableResourceVersion.clear();
  s.UpdateAvailable = false;
  s.DownloadSize = 0;
  s.CheckError.clear();
  std::unique_lock lock(status_mu_);
  last_local_ = std::move(s);
}

Status Manager::LocalStatus(const core::Context& ctx) {
  Status s = Initial();
  auto finish = [&](Status out, bool interrupted = false) {
    out.Busy = busy_.load();
    Remember(out, interrupted);
    return out;
  };
  auto broken = [&](const core::Error& err) {
    Status out = s;
    out.State = "broken";
    out.Error = err.text();
    return out;
  };
  // Without a lookup hook, or with nothing installed (kErrNotExist), the status stays
  // "uninitialized". Any other lookup error makes it "broken".
  if (!options_.resources.lookup) return finish(s);
  auto installed = options_.resources.lookup(resource_root_, kRuntimeSlot);
  if (!installed) {
    if (installed.error().Is(core::kErrNotExist)) return finish(s);
    return finish(broken(installed.error()));
  }
  auto claude = CompanionClaude(installed->entry_path);
  if (!claude) return finish(broken(claude.error()));
  // Prepare creates and checks the private folders, so a status query also creates them. Its
  // resolved paths replace the lexical ones set by Initial.
  auto secured = Prepare();
  if (!secured) return finish(broken(secured.error()));
  s.ConfigDir = secured->ProfileDir;
  s.WorkspacesDir = secured->WorkspacesDir;
  const std::string& version = installed->resource.Version;
  if (auto parsed = ParseSimpleVersion(version); !parsed) return finish(broken(parsed.error()));
  auto doctor = RunDoctor(ctx, installed->entry_path, *claude, *secured);
  // A doctor failure is still reported to this caller as broken, but it is remembered only when
  // the context did not end it.
  if (!doctor) return finish(broken(doctor.error()), Interrupted(ctx, doctor.error()));
  s.State = "ready";
  s.InstalledVersion = s.InstalledResourceVersion = version;
  s.InstalledAgentVersion = doctor->qorvVersion;
  s.InstalledClaudeVersion = doctor->claudeCodeVersion;
  s.EntryPath = installed->entry_path;
  s.ClaudePath = *claude;
  return finish(s);
}

Status Manager::BuiltinStatus(const core::Context& ctx, const std::string& entry) {
  Status s = Initial();
  s.EntryPath = entry;
  // The service is its own companion: the supervisor's companion path names it too.
  s.ClaudePath = entry;
  s.InstalledVersion = "builtin";
  // Unlike LocalStatus, this status is never remembered, and Busy is refreshed only on success.
  auto secured = Prepare();
  if (!secured) {
    s.State = "broken";
    s.Error = secured.error().text();
    return s;
  }
  s.ConfigDir = secured->ProfileDir;
  s.WorkspacesDir = secured->WorkspacesDir;
  // An empty companion path is passed, since the built-in service needs none.
  auto doctor = RunDoctor(ctx, entry, "", *secured);
  if (!doctor) {
    s.State = "broken";
    s.Error = doctor.error().text();
    return s;
  }
  s.State = "ready";
  s.InstalledAgentVersion = doctor->qorvVersion;
  s.Busy = busy_.load();
  return s;
}

Status Manager::BackgroundStatus() {
  // Ignores any caller context and uses its own deadline, so the status queries inside Check and
  // the operations are bounded by background_deadline (10 s unless set).
  auto ctx = core::Context::WithTimeout(core::Context::Background(), options_.background_deadline);
  Status s = LocalStatus(ctx);
  ctx.Cancel();
  return s;
}

Status Manager::Check(const core::Context& ctx) {
  Status s = BackgroundStatus();
  auto offline = [&s](const core::Error& err) {
    s.CheckError = err.text();
    // Only an uninitialized runtime turns "offline" when the manifest cannot be fetched. "broken"
    // and "ready" keep their state and gain CheckError.
    if (s.State == "uninitialized") s.State = "offline";
    return s;
  };
  if (!options_.resources.fetch_manifest) {
    return offline(core::Error("claude runtime: manifest fetcher is unavailable"));
  }
  auto manifest = options_.resources.fetch_manifest(ctx);
  if (!manifest) return offline(manifest.error());
  auto resource = QorvResource(*manifest);
  // A manifest without a usable runtime records the error but does not make the state offline.
  if (!resource) {
    s.CheckError = resource.error().text();
    return s;
  }
  s.AvailableVersion = s.AvailableResourceVersion = resource->Version;
  s.DownloadSize = resource->Size;
  // An update is offered only for a ready runtime whose installed version is strictly older, as
  // judged by ResourceVersionGreater.
  s.UpdateAvailable =
      s.State == "ready" && ResourceVersionGreater(resource->Version, s.InstalledResourceVersion);
  return s;
}

Outcome Manager::Initialize(const core::Context& ctx, const ProgressFunc& progress) {
  return ActivateAvailable(ctx, progress, false);
}

Outcome Manager::Update(const core::Context& ctx, const ProgressFunc& progress) {
  return ActivateAvailable(ctx, progress, true);
}

Outcome Manager::ActivateAvailable(const core::Context& ctx, const ProgressFunc& progress,
                                   bool update) {
  bool expected = false;
  // Only one caller wins the flag. The others get the remembered local status, marked busy, with
  // kErrOperationInProgress, and never wait on operation_mu_.
  if (!busy_.compare_exchange_strong(expected, true)) {
    std::shared_lock lock(status_mu_);
    Status remembered = last_local_;
    remembered.Busy = true;
    return {remembered, core::Fail(kErrOperationInProgress)};
  }
  core::Status result = [&]() -> core::Status {
    std::lock_guard op(operation_mu_);
    Status current = BackgroundStatus();
    const std::string& state = current.State;
    // Initialize refuses a ready runtime but accepts "uninitialized" or "broken". Update requires
    // "ready" and, further below, a strictly newer version.
    if (!update && state == "ready") {
      return core::Fail(core::Error("claude runtime is already initialized"));
    }
    if (update && state != "ready") return core::Fail(core::Error("claude runtime is not ready"));
    if (!options_.resources.fetch_manifest) {
      return core::Fail(core::Error("claude runtime: manifest fetcher is unavailable"));
    }
    RuntimeManifest manifest = TRY(options_.resources.fetch_manifest(ctx));
    RuntimeResource resource = TRY(QorvResource(manifest));
    if (update && !ResourceVersionGreater(resource.Version, current.InstalledResourceVersion)) {
      return core::Fail(
          core::Errorf("claude runtime: available resource version %s is not newer than %s",
                       resource.Version, current.InstalledResourceVersion));
    }
    return InstallResource(ctx, manifest, resource, progress);
  }();
  // busy_ is cleared before the final status query, so the returned status is read after the
  // operation has ended.
  busy_ = false;
  Status after = BackgroundStatus();
  after.Busy = false;
  return {after, std::move(result)};
}

core::Status Manager::InstallResource(const core::Context& ctx, const RuntimeManifest& fetched,
                                      const RuntimeResource& resource,
                                      const ProgressFunc& progress) {
  Layout secured = TRY(Prepare());
  if (!options_.resources.install) {
    return core::Fail(core::Error("claude runtime: resource installer is unavailable"));
  }
  InstallRequest request;
  request.root = resource_root_;
  // The installer receives a manifest reduced to the one chosen resource under kRuntimeProfile,
  // with the fetched schema version kept.
  request.manifest = {
      .SchemaVersion = fetched.SchemaVersion, .Profile = kRuntimeProfile, .Resources = {resource}};
  request.max_download = kMaxDownload;
  request.max_files = kMaxFiles;
  request.max_extracted = kMaxExtracted;
  request.progress = progress;
  // The installer calls this hook with an entry path and the staged resource. It repeats the
  // version, companion and doctor checks that LocalStatus makes, using the layout secured before
  // the install began.
  request.validate = [this, secured](const core::Context& vctx, const std::string& entry,
                                     const RuntimeResource& staged) -> core::Status {
    TRY(ParseSimpleVersion(staged.Version));
    std::string claude = TRY(CompanionClaude(entry));
    TRY(RunDoctor(vctx, entry, claude, secured));
    return core::Ok();
  };
  auto warnings = TRY(options_.resources.install(ctx, request));
  // Installer warnings are reported only through progress, each as a "ready" event with zero
  // counts; without a callback they are discarded.
  if (!progress) return core::Ok();
  for (const auto& warning : warnings) {
    progress(InstallProgress{kRuntimeSlot, resource.ID, "ready", 0, 0, warning});
  }
  return core::Ok();
}

}  // namespace velmdoc::agent
