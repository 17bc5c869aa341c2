/*
 * Implements the install fixture. One fake gateway per suite serves the zip files that tests write
 * into files_, and Archive and Tool turn those files into Resource records with their real size
 * and SHA-256. Run installs them into root_ while recording every progress report under mu_.
 * Phases, Snapshot and Downloads then read back what a run reported, what it left on disk and what
 * it fetched.
 */
#include "install_fixture.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/crypto.h"
#include "core/files.h"

namespace velmdoc::resources {

// Shared by every test of the suite; it is created and started once in SetUpTestSuite and deleted
// in TearDownTestSuite.
testing::FakeGateway* InstallTest::gateway_ = nullptr;

void InstallTest::SetUpTestSuite() {
  gateway_ = new testing::FakeGateway;
  gateway_->Start();
}

void InstallTest::TearDownTestSuite() {
  delete gateway_;
  gateway_ = nullptr;
}

void InstallTest::SetUp() {
  // The gateway outlives single tests, so it is reset before each one; it is then pointed at this
  // test's files folder, which must exist first.
  gateway_->Admin("reset");
  ASSERT_TRUE(core::MakeDirs(files_));
  gateway_->Control({{"filesDir", files_}});
}

Resource InstallTest::Archive(const std::string& name, const std::string& slot,
                              const std::string& id, const std::string& version,
                              const std::vector<testing::ZipEntry>& entries,
                              const std::string& entry) {
  const std::string path = files_ + "/" + name;
  // Size and hash are taken from the bytes as written, so the returned record matches what the
  // gateway serves unless a test edits it afterwards.
  testing::WriteZip(path, entries);
  const std::string bytes = testing::ReadAll(path);
  return Resource{slot,
                  id,
                  version,
                  static_cast<std::int64_t>(bytes.size()),
                  core::Sha256Hex(bytes),
                  gateway_->url() + "/files/" + name,
                  entry,
                  ""};
}

std::vector<testing::ZipEntry> InstallTest::ToolEntries(const std::string& id,
                                                        const std::string& content) {
  // Stores bin/tool as 0644, so tests can check that the installer itself makes files under bin
  // executable.
  return {testing::ZipDir(id + "/"), testing::ZipDir(id + "/bin/"),
          testing::ZipFile(id + "/bin/tool", content, 0644),
          testing::ZipFile(id + "/share/data.txt", "data of " + content)};
}

Resource InstallTest::Tool(const std::string& slot, const std::string& id,
                           const std::string& version) {
  return Archive(id + "-" + version + ".zip", slot, id, version,
                 ToolEntries(id, id + " " + version));
}

core::Result<EnsureResult> InstallTest::Run(const std::vector<Resource>& resources,
                                            const Limits& limits, const core::Context& ctx) {
  {
    // Cleared under the same lock that the progress callback and Phases take, so Phases sees only
    // this run's reports.
    std::lock_guard lock(mu_);
    reports_.clear();
  }
  Manifest m;
  m.SchemaVersion = 2;
  m.Profile = "runtime";
  m.Resources = resources;
  return EnsureWithOptions(
      ctx, root_, nullptr, limits,
      [this](const Progress& p) {
        std::lock_guard lock(mu_);
        reports_.push_back(p);
      },
      m);
}

std::map<std::string, std::string> InstallTest::Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // Iteration stops at the first error, so a folder that does not exist gives an empty map rather
  // than a failure.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), dir).string();
    if (rel == kLockFileName) continue;
    // lstat does not follow links, so a symlink is recorded as other rather than as its target.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file:" : "other";
    // Regular files carry their content, so a changed file also makes two snapshots differ.
    if (S_ISREG(st.st_mode)) what += testing::ReadAll(it->path().string());
    out[rel] = what;
  }
  return out;
}

int InstallTest::Downloads(const std::string& name) {
  return gateway_->Calls("GET", "/files/" + name);
}

std::vector<std::string> InstallTest::Phases(const std::string& slot) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // Only consecutive repeats collapse: checking, downloading, downloading, installing becomes
  // checking, downloading, installing, while a phase that comes back later is kept.
  for (const Progress& p : reports_) {
    if (p.Slot != slot) continue;
    if (!out.empty() && out.back() == p.Phase) continue;  // downloading repeats per chunk
    out.push_back(p.Phase);
  }
  return out;
}

}  // namespace velmdoc::resources
