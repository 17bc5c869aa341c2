// The runtime manager with the fake agent service as its runtime and a fake installer seam.
#include "agent/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/files.h"
#include "core/gofmt.h"
#include "core/signal.h"
#include "support/fake_agent.h"
#include "support/temp_dir.h"

namespace velmdoc::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAgentRuntime;

// What the installer seam would hold: an index of one slot, and installs that copy the fake
// service into a generation folder after the manager's validation passes.
struct FakeInstaller {
  // Guards the fields that both the test thread and the install callback touch; install runs on a
  // second thread in the busy test.
  std::mutex mu;
  std::optional<InstalledRuntime> installed;  // guarded by mu
  std::optional<core::Error> lookup_error;    // guarded by mu
  // An empty optional makes fetch_manifest fail with a dial error, which is how the tests model an
  // unreachable server.
  std::optional<RuntimeManifest> manifest;    // guarded by mu; none: the server is unreachable
  // Handed to every fake runtime that install builds, so a test can make the staged doctor
  // misbehave before Initialize runs.
  json control = json::object();
  int installs = 0;                     // guarded by mu
  // When set, install blocks on it for up to 20 seconds after signalling entered. This keeps the
  // first Initialize inside install while a second call is made.
  std::shared_ptr<core::OneShot> hold;  // when set, installs wait for it
  // Set at the start of every install call, before any wait on hold.
  std::shared_ptr<core::OneShot> entered = std::make_shared<core::OneShot>();

  // Each callback captures this, so the installer must outlive any Manager built from the result.
  // ManagerTest satisfies that by owning both.
  RuntimeResources Seam() {
    RuntimeResources r;
    r.lookup = [this](const std::string&,
                      const std::string& slot) -> core::Result<InstalledRuntime> {
      std::lock_guard lock(mu);
      if (lookup_error) return core::Fail(*lookup_error);
      // Nothing installed, or a different slot, answers not-exist; the manager reports that as
      // uninitialized rather than broken.
      if (!installed || slot != kRuntimeSlot) return core::Fail(core::kErrNotExist);
      return *installed;
    };
    r.fetch_manifest = [this](const core::Context&) -> core::Result<RuntimeManifest> {
      std::lock_guard lock(mu);
      if (!manifest) return core::Fail(core::Error("dial tcp: connection refused"));
      return *manifest;
    };
    // Install stages the fake service in generations/<id>/g1. It then runs the manager's validate
    // callback on it and records the runtime only if validation passes.
    r.install = [this](const core::Context& ctx,
                       const InstallRequest& req) -> core::Result<std::vector<std::string>> {
      entered->Set();
      if (hold) hold->WaitFor(std::chrono::seconds(20));
      // Only the first manifest resource is installed; Offer always builds exactly one.
      const RuntimeResource& res = req.manifest.Resources.at(0);
      if (req.progress) req.progress({res.Slot, res.ID, "downloading", 10, 10, ""});
      std::string dir = req.root + "/generations/" + res.ID + "/g1";
      auto rt = testing::MakeFakeAgentRuntime(dir, control);
      // On validation failure the staged folder is removed and installed is left untouched, which
      // is why a failed Initialize still reports uninitialized.
      if (auto ok = req.validate(ctx, rt.entry, res); !ok) {
        fs::remove_all(dir);
        return core::Fail(core::Errorf("validate resource %s: %w", res.Slot, ok.error()));
      }
      std::lock_guard lock(mu);
      ++installs;
      installed = InstalledRuntime{rt.entry, res};
      // A returned string is a non-fatal warning; the Initialize test finds it as the error text
      // of the final "ready" progress event.
      return std::vector<std::string>{"remove committed resource transaction: busy"};
    };
    return r;
  }
};

// Builds a one-resource manifest in the expected profile; the size 4242 comes back as
// DownloadSize.
RuntimeManifest Offer(const std::string& version) {
  RuntimeResource r;
  r.Slot = kRuntimeSlot;
  r.ID = "qorv-runtime";
  r.Version = version;
  r.Size = 4242;
  return RuntimeManifest{.SchemaVersion = 3, .Profile = kRuntimeProfile, .Resources = {r}};
}

class ManagerTest : public ::testing::Test {
 protected:
  // Every call builds a fresh Manager over the same data folder and installer, so anything set on
  // installer_ before Make is seen.
  Manager Make() { return Manager(ManagerOptions{tmp_.Join("data"), installer_.Seam()}); }

  // An installed runtime of `version` made of the fake service with `control`.
  FakeAgentRuntime Install(const std::string& version, const json& control = json::object()) {
    // Records an installed runtime directly, without going through install, so installs stays 0
    // until a real install happens.
    auto rt = testing::MakeFakeAgentRuntime(tmp_.Join("data/resources/generations/q/g0"), control);
    RuntimeResource res = Offer(version).Resources[0];
    std::lock_guard lock(installer_.mu);
    installer_.installed = InstalledRuntime{rt.entry, res};
    return rt;
  }

  testing::TempDir tmp_;
  FakeInstaller installer_;
};

TEST_F(ManagerTest, NothingInstalledIsUninitializedWithTheUnsecuredFolders) {
  Manager m = Make();
  Status s = m.LocalStatus(core::Context::Background());
  EXPECT_EQ(s.State, "uninitialized");
  EXPECT_EQ(s.ServiceState, "stopped");
  EXPECT_EQ(s.ConfigDir, tmp_.Join("data") + "/ai/agent/profile");
  json j = StatusToJSON(s);
  EXPECT_FALSE(j.contains("entryPath"));
  EXPECT_EQ(j["configDir"], s.ConfigDir);
}

TEST_F(ManagerTest, AnInstalledRuntimeThatPassesTheDoctorIsReady) {
  FakeAgentRuntime rt = Install("1.4.2");
  Manager m = Make();
  Status s = m.LocalStatus(core::Context::Background());
  // Ready means lookup found the runtime and its doctor answered. The agent and companion versions
  // 0.9.1 and 2.0.14 come from the fake doctor's reply, not from the manifest.
  ASSERT_EQ(s.State, "ready") << s.Error;
  EXPECT_EQ(s.InstalledVersion, "1.4.2");
  EXPECT_EQ(s.InstalledAgentVersion, "0.9.1");
  EXPECT_EQ(s.InstalledClaudeVersion, "2.0.14");
  EXPECT_EQ(s.EntryPath, rt.entry);
  EXPECT_EQ(s.ClaudePath, rt.claude);
  // LocalStatus starts exactly one process, the doctor, and does not start the service.
  ASSERT_EQ(rt.Starts().size(), 1u);
  EXPECT_EQ(rt.Starts()[0].first, "doctor");
}

TEST_F(ManagerTest, BrokenRuntimesSayWhy) {
  struct Case {
    const char* name;
    std::string version;
    json control;
    bool remove_companion;
    std::string error_prefix;
  };
  // Each row breaks one thing and names the start of the error expected. The rows are: a missing
  // companion file, a two-group version, a doctor reply with a blank version, a reply that is not
  // JSON, and output over 65536 bytes.
  const Case cases[] = {
      {"no companion", "1.0.0", json::object(), true, "agent: private Claude companion missing: "},
      {"bad version", "1.0", json::object(), false,
       "claude runtime: invalid resource version \"1.0\""},
      {"blank doctor version",
       "1.0.0",
       {{"doctor", "blank-version"}},
       false,
       "agent doctor: incompatible response"},
      {"doctor not JSON",
       "1.0.0",
       {{"doctor", "not-json"}},
       false,
       "agent doctor: invalid JSON response: "},
      {"doctor floods",
       "1.0.0",
       {{"doctor", "flood"}},
       false,
       "agent doctor output exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgentRuntime rt = Install(c.version, c.control);
    if (c.remove_companion) fs::remove(rt.claude);
    Status s = Make().LocalStatus(core::Context::Background());
    EXPECT_EQ(s.State, "broken");
    EXPECT_TRUE(s.Error.starts_with(c.error_prefix)) << s.Error;
  }
  // A lookup error is passed into Status.Error word for word and also makes the state broken.
  installer_.lookup_error = core::Error("resource slot r-8i is broken: indexed resource is broken");
  Status s = Make().LocalStatus(core::Context::Background());
  EXPECT_EQ(s.State, "broken");
  EXPECT_EQ(s.Error, "resource slot r-8i is broken: indexed resource is broken");
}

TEST_F(ManagerTest, AHangingDoctorIsStoppedAtItsTimeOut) {
  FakeAgentRuntime rt = Install("1.0.0", {{"doctor", "hang"}});
  // A doctor that never answers is stopped at the 300 ms limit. The test then checks that no
  // process of the entry is left running.
  DoctorRequest req{rt.entry, rt.claude, "", {"PATH=/usr/bin:/bin"}, tmp_.path()};
  ProbeLimits limits;
  limits.timeout = std::chrono::milliseconds(300);
  auto got = ProbeDoctor(core::Context::Background(), req, limits);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "agent doctor: context deadline exceeded: ");
  EXPECT_TRUE(testing::ProcessesOf(rt.entry).empty());
}

// With nothing installed and no manifest, the state is offline. Once a runtime exists, a failed
// fetch leaves the state ready and only fills CheckError. An offer of 1.0.10 counts as newer than
// 1.0.0 because groups compare as numbers.
TEST_F(ManagerTest, CheckAddsWhatTheServerOffers) {
  Manager m = Make();
  Status offline = m.Check(core::Context::Background());
  EXPECT_EQ(offline.State, "offline");
  EXPECT_EQ(offline.CheckError, "dial tcp: connection refused");

  Install("1.0.0");
  Status ready_offline = m.Check(core::Context::Background());
  EXPECT_EQ(ready_offline.State, "ready") << ready_offline.Error;
  EXPECT_FALSE(ready_offline.CheckError.empty());
  EXPECT_TRUE(ready_offline.AvailableVersion.empty());

  installer_.manifest = Offer("1.0.10");
  Status newer = m.Check(core::Context::Background());
  EXPECT_TRUE(newer.UpdateAvailable);
  EXPECT_EQ(newer.AvailableVersion, "1.0.10");
  EXPECT_EQ(newer.DownloadSize, 4242);

  RuntimeManifest wrong = Offer("1.0.10");
  // A manifest in any other profile is refused as a check error.
  wrong.Profile = "engine";
  installer_.manifest = wrong;
  EXPECT_EQ(m.Check(core::Context::Background()).CheckError,
            "agent: unexpected resource profile \"engine\"");
}

TEST_F(ManagerTest, InitializeInstallsThroughTheInstallerAndReportsProgress) {
  installer_.manifest = Offer("1.0.0");
  Manager m = Make();
  std::vector<InstallProgress> seen;
  Outcome out = m.Initialize(core::Context::Background(),
                             [&seen](const InstallProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.status.State, "ready");
  EXPECT_FALSE(out.status.Busy);
  // One event comes from the install seam, and the manager adds a final "ready" event that carries
  // the install warning.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].phase, "downloading");
  EXPECT_EQ(seen[1].phase, "ready");
  EXPECT_EQ(seen[1].error, "remove committed resource transaction: busy");

  // A second Initialize is refused once a runtime is installed.
  Outcome again = m.Initialize(core::Context::Background(), nullptr);
  ASSERT_FALSE(again.result);
  EXPECT_EQ(again.result.error().text(), "claude runtime is already initialized");
}

TEST_F(ManagerTest, AStagedRuntimeThatFailsTheDoctorIsNotActivated) {
  installer_.manifest = Offer("1.0.0");
  installer_.control = {{"doctor", "blank-version"}};
  Manager m = Make();
  Outcome out = m.Initialize(core::Context::Background(), nullptr);
  ASSERT_FALSE(out.result);
  // The doctor failure raised inside validate comes back wrapped by the seam with the slot name.
  EXPECT_EQ(out.result.error().text(),
            "validate resource r-8i: agent doctor: incompatible response");
  EXPECT_EQ(out.status.State, "uninitialized");
}

TEST_F(ManagerTest, ASecondInstallIsRefusedWhileOneRuns) {
  installer_.manifest = Offer("1.0.0");
  installer_.hold = std::make_shared<core::OneShot>();
  Manager m = Make();
  std::optional<Outcome> first;
  std::thread t([&] { first = m.Initialize(core::Context::Background(), nullptr); });
  // Waiting on entered guarantees that the first call is inside install, and holding the busy
  // state, before the second call starts.
  ASSERT_TRUE(installer_.entered->WaitFor(std::chrono::seconds(20)));
  Outcome second = m.Initialize(core::Context::Background(), nullptr);
  installer_.hold->Set();
  t.join();
  ASSERT_FALSE(second.result);
  // The overlapping call fails at once with the in-progress error, and its status reports Busy.
  EXPECT_TRUE(second.result.error().Is(kErrOperationInProgress));
  EXPECT_TRUE(second.status.Busy);
  ASSERT_TRUE(first && first->result);
  // Only the first call reached the installer.
  EXPECT_EQ(installer_.installs, 1);
}

TEST_F(ManagerTest, UpdateNeedsAStrictlyNewerVersion) {
  Install("1.2.0");
  installer_.manifest = Offer("1.2.0");
  Manager m = Make();
  // An equal version is refused before install is called; a strictly greater one installs and is
  // then reported as installed.
  Outcome same = m.Update(core::Context::Background(), nullptr);
  ASSERT_FALSE(same.result);
  EXPECT_EQ(same.result.error().text(),
            "claude runtime: available resource version 1.2.0 is not newer than 1.2.0");
  EXPECT_EQ(installer_.installs, 0);

  installer_.manifest = Offer("1.3.0");
  Outcome newer = m.Update(core::Context::Background(), nullptr);
  ASSERT_TRUE(newer.result) << newer.result.error().text();
  EXPECT_EQ(newer.status.InstalledVersion, "1.3.0");
}

// The development runtime is looked up in agent/<os>-<arch> beside the executable. Another
// architecture gives kErrBundledUnavailable. A companion that is a directory instead of a file is
// refused too.
TEST(ResolveBundledPathsTest, FindsTheDevelopmentRuntimeBesideTheExecutable) {
  testing::TempDir tmp;
  auto rt = testing::MakeFakeAgentRuntime(tmp.Join("bin/agent/linux-amd64"));
  auto found = ResolveBundledPaths(tmp.Join("bin/velmdoc"), "linux", "amd64");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->first, rt.entry);
  EXPECT_EQ(found->second, rt.claude);
  auto other = ResolveBundledPaths(tmp.Join("bin/velmdoc"), "linux", "arm64");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(kErrBundledUnavailable));
  fs::remove(rt.claude);
  fs::create_directory(rt.claude);
  EXPECT_FALSE(ResolveBundledPaths(tmp.Join("bin/velmdoc"), "linux", "amd64"));
}

}  // namespace
}  // namespace velmdoc::agent
