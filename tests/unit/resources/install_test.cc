/*
 * Drives the Ensure install path end to end against the fake gateway. It covers a first install, a
 * skipped rerun and an update to a new generation. It also covers failures that must leave the
 * root as it was, limits and fields refused before any download, installed generations changed
 * afterwards on disk, and two runs on one root that must take turns. Results are checked through
 * Lookup, the index file, file modes, the gateway's download counts and the phases each slot
 * reported.
 */
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/files.h"
#include "install_fixture.h"
#include "resources/json.h"

namespace velmdoc::resources {
namespace {

using PhaseList = std::vector<std::string>;

TEST_F(InstallTest, InstallsSkipsWhatIsInstalledAndUpdatesToANewGeneration) {
  Resource sidecar = Tool("r-4e", "translate", "1.0");
  Resource engine = Tool("r-6g", "engine", "1.0");
  auto first = Run({sidecar, engine});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Installed, (std::vector<std::string>{"r-4e", "r-6g"}));
  // A fresh slot passes through all four phases in this order.
  EXPECT_EQ(Phases("r-6g"), (PhaseList{"checking", "downloading", "installing", "ready"}));

  auto found = Lookup(root_, "r-6g");
  ASSERT_TRUE(found) << found.error().text();
  // The entry is gen/bin/tool, so two DirName steps give the generation folder.
  const std::string gen = core::DirName(core::DirName(found->Entry));
  EXPECT_EQ(testing::ReadAll(found->Entry), "engine 1.0");
  // Each generation keeps its version and archive hash in files beside its content, each ending
  // with a newline.
  EXPECT_EQ(testing::ReadAll(gen + "/.resource-version"), "1.0\n");
  EXPECT_EQ(testing::ReadAll(gen + "/.resource-sha256"), engine.SHA256 + "\n");
  EXPECT_EQ(testing::ReadAll(gen + "/share/data.txt"), "data of engine 1.0");
  struct stat st {};
  ASSERT_EQ(::stat(found->Entry.c_str(), &st), 0);
  // The archive stored this file as 0644; the installer sets 0755 on files under bin.
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "files under bin become executable";
  ASSERT_EQ(::stat((gen + "/share/data.txt").c_str(), &st), 0);
  // Files outside bin get no execute bit.
  EXPECT_EQ(st.st_mode & 0111, 0u);

  auto index = DecodeIndex(testing::ReadAll(root_ + "/manifest.index.json"));
  ASSERT_TRUE(index);
  EXPECT_EQ(index->SchemaVersion, 2);
  // Index 1 is the engine, the second resource of the run, and it names the generation folder by
  // its base name.
  EXPECT_EQ(index->Resources[1].Generation, core::BaseName(gen));

  // Unchanged: nothing is downloaded again.
  auto again = Run({sidecar, engine});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Skipped, (std::vector<std::string>{"r-4e", "r-6g"}));
  // Still one GET for the engine archive across both runs.
  EXPECT_EQ(Downloads("engine-1.0.zip"), 1);
  // A skipped slot reports only checking and then ready.
  EXPECT_EQ(Phases("r-6g"), (PhaseList{"checking", "ready"}));

  // A new version of one slot: a new generation that the index points at; the old one stays.
  Resource engine2 = Tool("r-6g", "engine", "2.0");
  auto update = Run({engine2});
  ASSERT_TRUE(update) << update.error().text();
  EXPECT_EQ(update->Installed, std::vector<std::string>{"r-6g"});
  auto updated = Lookup(root_, "r-6g");
  ASSERT_TRUE(updated);
  EXPECT_EQ(testing::ReadAll(updated->Entry), "engine 2.0");
  // The 1.0 generation folder stays on disk after the index moves to 2.0.
  EXPECT_TRUE(core::IsDirectoryNotLink(gen));
  ASSERT_TRUE(Lookup(root_, "r-4e")) << "slots the manifest leaves out keep their entry";
  // No transaction folder remains anywhere under the root once the update has succeeded.
  for (const auto& [path, kind] : Snapshot(root_)) {
    EXPECT_EQ(path.find(".resource-transaction-"), std::string::npos) << path;
  }
}

// Each case fails the third of three resources; the two before it are new as well.
TEST_F(InstallTest, AFailingResourceLeavesTheRootAsItWas) {
  struct Case {
    const char* name;
    std::function<Resource(InstallTest&)> make;
    std::string error;
  } cases[] = {
      {"wrong sha256",
       [](InstallTest& t) {
         Resource r = t.Tool("r-6g", "engine", "2.0");
         // Any 64-character value other than the real hash: the archive downloads in full and then
         // fails verification.
         r.SHA256 = std::string(64, 'c');
         return r;
       },
       "resource SHA256 mismatch: got "},
      {"download cut mid-way",
       [](InstallTest& t) {
         Resource r = t.Tool("r-6g", "engine", "2.0");
         // Set after Tool so it applies to the archive just written; the gateway stops the body
         // after 100 bytes, and the loop clears this setting before the next case.
         gateway_->Control({{"fileFaults", {{"/files/engine-2.0.zip", {{"cutAfter", 100}}}}}});
         return r;
       },
       "download resource r-6g: "},
      {"one byte more than the size",
       [](InstallTest& t) {
         Resource r = t.Tool("r-6g", "engine", "2.0");
         // The record now claims one byte less than the archive holds.
         r.Size -= 1;
         return r;
       },
       "size mismatch: got "},
      {"shorter than the size",
       [](InstallTest& t) {
         Resource r = t.Tool("r-6g", "engine", "2.0");
         // The archive ends ten bytes before the claimed size.
         r.Size += 10;
         return r;
       },
       "resource r-6g size mismatch: got "},
      {"not found",
       [](InstallTest& t) {
         Resource r = t.Tool("r-6g", "engine", "2.0");
         r.DownloadURL += "-gone";
         return r;
       },
       "download resource r-6g: HTTP 404"},
      {"top folder not named like the id",
       [](InstallTest& t) {
         // A well-formed archive whose top folder is other, while the record's id is engine.
         return t.Archive("other.zip", "r-6g", "engine", "2.0", ToolEntries("other", "x"));
       },
       "resource archive missing opaque root directory \"engine\""},
      {"entry missing",
       [](InstallTest& t) {
         // The archive has bin/tool, but the record names bin/absent as its entry.
         return t.Archive("noentry.zip", "r-6g", "engine", "2.0", ToolEntries("engine", "x"),
                          "bin/absent");
       },
       "resource r-6g missing entry \"bin/absent\": "},
      {"entry is a folder",
       [](InstallTest& t) {
         // bin exists in the archive only as a folder.
         return t.Archive("dirent.zip", "r-6g", "engine", "2.0", ToolEntries("engine", "x"), "bin");
       },
       "resource r-6g entry \"bin\" is not a regular file"},
      {"no download URL",
       [](InstallTest& t) {
         Resource r = t.Tool("r-6g", "engine", "2.0");
         r.DownloadURL.clear();
         return r;
       },
       "resource r-6g download URL is empty"},
  };
  // Installs engine 1.0 first, so each case must also leave an existing generation and index
  // untouched.
  ASSERT_TRUE(Run({Tool("r-6g", "engine", "1.0")}));
  const auto before = Snapshot(root_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears any per-file gateway settings left by an earlier case.
    gateway_->Control({{"fileFaults", nlohmann::json::object()}});
    Resource failing = c.make(*this);
    // translate and agent 2.0 are new and valid, so their work must be undone when the third
    // resource fails.
    auto run = Run({Tool("r-4e", "translate", "2.0"), Tool("r-8i", "agent", "2.0"), failing});
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().text().find(c.error), std::string::npos) << run.error().text();
    auto after = Snapshot(root_);
    // The rollback removes generations, not the (empty) per-id folders above them.
    std::erase_if(after, [&](const auto& kv) {
      // Only folders that are new and empty are dropped; a new file or a new non-empty folder
      // still fails the comparison.
      return kv.second == "dir" && before.count(kv.first) == 0 &&
             std::filesystem::is_empty(root_ + "/" + kv.first);
    });
    EXPECT_EQ(after, before);
    // Every slot of the failed run ends on error, including the two that had installed.
    for (const char* slot : {"r-4e", "r-8i", "r-6g"})
      EXPECT_EQ(Phases(slot).back(), "error") << slot;
  }
}

TEST_F(InstallTest, SizesAndLimitsAreCheckedBeforeAnyRequest) {
  Resource r = Tool("r-6g", "engine", "1.0");
  Limits limits;
  // One byte under the record's size, so the size field alone is enough to refuse it.
  limits.MaxDownloadBytes = r.Size - 1;
  auto over = Run({r}, limits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "resource r-6g exceeds archive limit");
  Resource zero = r;
  zero.Size = 0;
  EXPECT_EQ(Run({zero}).error().text(), "resource r-6g size is invalid");
  // Neither refused run fetched the archive, so both checks ran before any request.
  EXPECT_EQ(Downloads("engine-1.0.zip"), 0);
  limits.MaxDownloadBytes = r.Size;
  EXPECT_TRUE(Run({r}, limits)) << "a size equal to the limit is allowed";

  limits.MaxEntries = 0;
  // A zero MaxEntries is refused as a non-positive limit even though the resource itself is valid.
  EXPECT_EQ(Run({r}, limits).error().text(), "resource limits must be positive");
  Manifest m;
  // Ensure refuses an empty root even with an empty manifest.
  EXPECT_EQ(Ensure(core::Context::Background(), "", nullptr, m).error().text(),
            "resource root is empty");
  Resource bad_id = r;
  bad_id.ID = "../x";
  // The id becomes a folder name under generations, so an id with dot-dot and a slash is refused.
  EXPECT_EQ(Run({bad_id}).error().text(), "resource r-6g id is unsafe");
  Resource bad_sha = r;
  bad_sha.SHA256 = "abc";
  // A three-character hash cannot form a generation identity; DeterministicGenerationID returns
  // empty for it as well.
  EXPECT_EQ(Run({bad_sha}).error().text(), "resource r-6g generation identity is invalid");
}

TEST_F(InstallTest, StaleOrTamperedGenerationsFailTheRun) {
  Resource r = Tool("r-6g", "engine", "1.0");
  ASSERT_TRUE(Run({r}));
  const std::string gen = core::DirName(core::DirName(Lookup(root_, "r-6g")->Entry));
  // Only the version file changes, so the generation is still found but its metadata no longer
  // matches the record.
  testing::WriteAll(gen + "/.resource-version", "0.9\n");
  auto stale = Run({r});
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().text().find("has stale metadata"), std::string::npos);
  std::filesystem::remove(gen + "/.resource-version");
  // A symlink in place of the version file is also reported as stale metadata.
  ASSERT_EQ(::symlink("/etc/hostname", (gen + "/.resource-version").c_str()), 0);
  EXPECT_NE(Run({r}).error().text().find("has stale metadata"), std::string::npos);
  std::filesystem::remove(gen + "/bin/tool");
  // A missing entry file is reported as corruption rather than as stale metadata.
  EXPECT_NE(Run({r}).error().text().find("is corrupt: "), std::string::npos);
}

TEST_F(InstallTest, RunsOnOneRootWaitForEachOtherWithinTheProcess) {
  Resource r = Tool("r-6g", "engine", "1.0");
  // The gateway holds back the body after 64 bytes until release, so the first run stays in its
  // download while it holds the root.
  gateway_->Control({{"fileFaults", {{"/files/engine-1.0.zip", {{"stallAfter", 64}}}}}});
  core::OneShot downloading;
  Manifest m;
  m.Resources = {r};
  core::Result<EnsureResult> first = core::Fail(core::Error("not run"));
  std::thread holder([&] {
    first = Ensure(
        core::Context::Background(), root_,
        [&](const Progress& p) {
          // Reaching the downloading phase shows the first run holds the root; the test waits for
          // this before starting the other runs.
          if (p.Phase == "downloading") downloading.Set();
        },
        m);
  });
  ASSERT_TRUE(downloading.WaitFor(std::chrono::seconds(30)));
  // While the first run holds the root, a second one waits; its context ends the wait.
  auto impatient = Ensure(
      core::Context::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200)),
      root_, nullptr, m);
  ASSERT_FALSE(impatient);
  // The timeout ends the wait with a deadline error, wrapped in the lock message checked below.
  EXPECT_TRUE(impatient.error().Is(core::kErrDeadlineExceeded));
  EXPECT_EQ(impatient.error().text(),
            "acquire resource transaction lock: context deadline exceeded");

  core::Result<EnsureResult> second = core::Fail(core::Error("not run"));
  // It can wait for the lock or start after the holder finishes; either way it finds engine 1.0
  // installed and skips it.
  std::thread waiter([&] { second = Ensure(core::Context::Background(), root_, nullptr, m); });
  gateway_->Admin("release");  // the stalled body goes on
  holder.join();
  waiter.join();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(first->Installed, std::vector<std::string>{"r-6g"});
  EXPECT_EQ(second->Skipped, std::vector<std::string>{"r-6g"});
  // Only the first run fetched the archive.
  EXPECT_EQ(Downloads("engine-1.0.zip"), 1);
  EXPECT_EQ(testing::ReadAll(Lookup(root_, "r-6g")->Entry), "engine 1.0");
}

}  // namespace
}  // namespace velmdoc::resources
