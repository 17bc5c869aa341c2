/*
 * Tests InstallRelease against a fake gateway that serves zip artifacts. It checks four things: a
 * signed update lands in versions/1.3.0 and the current symlink is switched to it; unsigned,
 * wrongly signed, tampered or stalled downloads are refused; an install that is killed or
 * cancelled leaves the old version running and no staging leftovers. One gateway is started for
 * the whole suite and reset before each test. Each test builds an install root holding version
 * 1.2.20, with current pointing at it. Release writes a zip into the gateway's files folder and
 * describes it with its size, SHA-256 digest and an optional Ed25519 signature over that digest.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "core/crypto.h"
#include "core/files.h"
#include "net/curl_transport.h"
#include "net/stall_guard.h"
#include "platform/process.h"
#include "support/ed25519_keys.h"
#include "support/fake_gateway.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace velmdoc::updater {
namespace {

using KeyPair = testing::Ed25519Keys;

// Running this script shows which version a path or the current link resolves to.
std::string VersionScript(const std::string& version) {
  return "#!/bin/sh\necho \"Velmdoc " + version + "\"\n";
}

// What `exe --version` prints, or the failure.
std::string RunVersion(const std::string& exe) {
  // Reads stdout to end of file before waiting. Returns "cannot start" when launching fails; the
  // Wait result is ignored.
  platform::Process p = platform::Command(exe, {"--version"});
  p.options().std_out = platform::Stdio::Pipe();
  if (!p.Start()) return "cannot start";
  std::string out = p.ReadAllStdout().value_or("");
  (void)p.Wait(std::chrono::seconds(30));
  return out;
}

class UpdaterTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // Started once for the suite and freed in TearDownTestSuite; the tests share it through the
    // static pointer.
    gateway_ = new testing::FakeGateway;
    gateway_->Start();
  }
  static void TearDownTestSuite() { delete gateway_; }

  void SetUp() override {
    // Clears faults and held requests left by the previous test before this test's files folder is
    // set.
    gateway_->Admin("reset");
    ASSERT_TRUE(core::MakeDirs(files_));
    gateway_->Control({{"filesDir", files_}});
    // The running version, installed side by side.
    const std::string old_dir = root_ + "/versions/1.2.20";
    ASSERT_TRUE(core::MakeDirs(old_dir));
    testing::WriteAll(old_dir + "/velmdoc", VersionScript("1.2.20"));
    ::chmod((old_dir + "/velmdoc").c_str(), 0755);
    // Relative target, so current resolves inside the root wherever the temp folder lives.
    ASSERT_EQ(::symlink("versions/1.2.20", (root_ + "/current").c_str()), 0);
    options_.root = root_;
    options_.public_key = keys_.PublicKey();
  }

  // An artifact served as `name`, signed by `signer` (unsigned when null).
  desktop::updater::Release Release(const std::string& name,
                                    const std::vector<testing::ZipEntry>& entries,
                                    const KeyPair* signer) {
    // Version is always 1.3.0. The signature covers the SHA-256 digest, not the raw zip bytes.
    testing::WriteZip(files_ + "/" + name, entries);
    const std::string bytes = testing::ReadAll(files_ + "/" + name);
    desktop::updater::Release r;
    r.version = "1.3.0";
    r.artifact.url = gateway_->url() + "/files/" + name;
    r.artifact.size = static_cast<std::int64_t>(bytes.size());
    r.artifact.digest_algo = "sha256";
    r.artifact.digest = core::Sha256(bytes);
    if (signer != nullptr) {
      r.artifact.signature_algo = "ed25519";
      r.artifact.signature = signer->Sign(core::Sha256(bytes));
    }
    return r;
  }
  std::vector<testing::ZipEntry> NewVersion() {
    return {testing::ZipFile("velmdoc", VersionScript("1.3.0"), 0755), testing::ZipDir("share/"),
            testing::ZipFile("share/notes.txt", "1.3.0")};
  }
  void ExpectOldVersionStarts() {
    EXPECT_EQ(RunVersion(CurrentExecutable(root_)), "Velmdoc 1.2.20\n");
    EXPECT_FALSE(core::Exists(root_ + "/versions/1.3.0"));
  }

  static testing::FakeGateway* gateway_;
  testing::TempDir tmp_;
  // tmp_ is declared above these, so it is built first and Join has a folder to work from.
  std::string files_ = tmp_.Join("files");
  std::string root_ = tmp_.Join("install");
  KeyPair keys_;
  InstallOptions options_;
};

testing::FakeGateway* UpdaterTest::gateway_ = nullptr;

TEST_F(UpdaterTest, ASignedUpdateIsInstalledBesideTheOldOneAndSwitchedTo) {
  auto installed = InstallRelease(core::Context::Background(), net::Client(),
                                  Release("u.zip", NewVersion(), &keys_), options_);
  ASSERT_TRUE(installed) << installed.error().text();
  // The returned path goes through the current link, not the versions folder.
  EXPECT_EQ(*installed, root_ + "/current/velmdoc");
  EXPECT_EQ(RunVersion(*installed), "Velmdoc 1.3.0\n");
  // The old version stays runnable beside the new one.
  EXPECT_EQ(RunVersion(root_ + "/versions/1.2.20/velmdoc"), "Velmdoc 1.2.20\n");
  EXPECT_EQ(std::filesystem::read_symlink(root_ + "/current"), "versions/1.3.0");
}

TEST_F(UpdaterTest, UnsignedWronglySignedTamperedAndStalledUpdatesAreRefused) {
  KeyPair other;
  struct Case {
    const char* name;
    std::function<desktop::updater::Release(UpdaterTest&)> make;
    std::function<bool(const core::Error&)> expected;
    std::chrono::milliseconds stall_guard{0};
  } cases[] = {
      {"unsigned", [&](UpdaterTest& t) { return t.Release("a.zip", t.NewVersion(), nullptr); },
       [](const core::Error& e) { return e.Is(kErrUnsigned); }},
      {"signed by another key",
       [&](UpdaterTest& t) { return t.Release("b.zip", t.NewVersion(), &other); },
       [](const core::Error& e) { return e.Is(kErrBadSignature); }},
      {"content changed after signing",
       [&](UpdaterTest& t) {
         // Signed over the original zip, which is then overwritten with changed content. The size
         // is matched and the digest cleared, so only the signature check can reject it.
         auto r = t.Release("c.zip", t.NewVersion(), &t.keys_);
         auto evil = t.NewVersion();
         evil[0].data = "#!/bin/sh\necho pwned\n";
         testing::WriteZip(t.files_ + "/c.zip", evil);
         r.artifact.size = static_cast<std::int64_t>(testing::ReadAll(t.files_ + "/c.zip").size());
         r.artifact.digest.clear();
         return r;
       },
       [](const core::Error& e) { return e.Is(kErrBadSignature); }},
      {"download stalls past the guard",
       [&](UpdaterTest& t) {
         // The gateway stops sending d.zip after 10 bytes; the 300 ms guard must turn this into
         // kErrBodyStalled. The other cases keep the zero default.
         gateway_->Control({{"fileFaults", {{"/files/d.zip", {{"stallAfter", 10}}}}}});
         return t.Release("d.zip", t.NewVersion(), &t.keys_);
       },
       [](const core::Error& e) { return e.Is(net::kErrBodyStalled); },
       std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client per case, wrapping the curl transport with that case's guard.
    net::Client client(
        std::make_shared<net::StallGuardTransport>(net::DefaultCurlTransport(), c.stall_guard));
    auto installed = InstallRelease(core::Context::Background(), client, c.make(*this), options_);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(c.expected(installed.error())) << installed.error().text();
    ExpectOldVersionStarts();
    // Releases stalled requests so that a held connection does not carry over into the next case.
    gateway_->Admin("release");
  }
}

TEST_F(UpdaterTest, AnInstallKilledWhileUnpackingLeavesTheOldVersionAndCanBeRepeated) {
  // Large enough that unpacking is under way when the kill lands.
  std::vector<testing::ZipEntry> big = NewVersion();
  // 32 blocks of 1 MiB, i.e. 32 MiB of random data that compression cannot shrink, so the kill
  // lands while unpacking is under way.
  std::string block = core::RandomBytes(1 << 20).value();
  for (int i = 0; i < 32; ++i)
    big.push_back(testing::ZipFile("share/blob" + std::to_string(i), block));
  auto release = Release("big.zip", big, &keys_);
  // The install runs in a separate helper process so it can be killed, which cannot be done to the
  // test process itself.
  platform::Process p = platform::Command(std::string(VELMDOC_FAKES_DIR) + "/update_install",
                                          {"--root", root_, "--url", release.artifact.url, "--size",
                                           std::to_string(release.artifact.size), "--signature",
                                           core::Base64Encode(release.artifact.signature), "--key",
                                           keys_.PublicKey(), "--version", "1.3.0"});
  p.options().std_out = platform::Stdio::Pipe();
  ASSERT_TRUE(p.Start());
  std::string seen;
  // Reads until the helper reports "installing". Each read is bounded by a 60 s poll, and end of
  // file fails the test.
  while (seen.find("installing\n") == std::string::npos) {
    pollfd pfd{p.StdoutFd(), POLLIN, 0};
    ASSERT_GT(::poll(&pfd, 1, 60000), 0) << seen;
    char buf[256];
    ssize_t n = ::read(p.StdoutFd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  p.Kill();
  ASSERT_TRUE(p.Wait(std::chrono::seconds(30)));
  ExpectOldVersionStarts();

  // Repeating the same release must succeed, and no ".staging-" folder may be left from the killed
  // run.
  auto again = InstallRelease(core::Context::Background(), net::Client(), release, options_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(RunVersion(*again), "Velmdoc 1.3.0\n");
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/versions")) {
    EXPECT_EQ(e.path().filename().string().find(".staging-"), std::string::npos);
  }
}

// A kill between renaming the new version into place and switching `current` leaves a version
// folder nothing points at: the next install replaces it. The version in use is never replaced.
TEST_F(UpdaterTest, AVersionLeftUnswitchedIsReplacedButTheCurrentOneIsNot) {
  // Stands in for a version renamed into place but never switched to; its script prints a
  // different version so replacement is visible.
  const std::string left = root_ + "/versions/1.3.0";
  ASSERT_TRUE(core::MakeDirs(left));
  testing::WriteAll(left + "/velmdoc", VersionScript("1.3.0-left-behind"));
  ::chmod((left + "/velmdoc").c_str(), 0755);
  const auto release = Release("u.zip", NewVersion(), &keys_);

  auto installed = InstallRelease(core::Context::Background(), net::Client(), release, options_);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(RunVersion(*installed), "Velmdoc 1.3.0\n");
  // The notes file only exists in the new artifact, which proves the left-behind folder was
  // replaced.
  EXPECT_EQ(testing::ReadAll(left + "/share/notes.txt"), "1.3.0");

  // 1.3.0 is now current, so the same release is refused instead of overwriting the version in
  // use.
  auto again = InstallRelease(core::Context::Background(), net::Client(), release, options_);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("already installed"), std::string::npos)
      << again.error().text();
  EXPECT_EQ(RunVersion(CurrentExecutable(root_)), "Velmdoc 1.3.0\n");
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/versions")) {
    EXPECT_EQ(e.path().filename().string().find(".staging-"), std::string::npos);
  }
}

// A cancel stops the install at the step it is in and leaves no trace: no download, no staging
// folder, no new version, the old one current.
TEST_F(UpdaterTest, ACancelledInstallLeavesNothingBehind) {
  // A kind of its own, so the test can tell the cancel's error from any other failure.
  static constexpr core::ErrorKind kByTest{"test: cancelled"};
  const struct Case {
    const char* name;
    const char* cancel_at;  // the stage whose first report cancels
    bool stall;             // the artifact stops after its first bytes until released
  } cases[] = {
      {"during a stalled download", "downloading", true},
      {"once downloaded, before unpacking", "verifying", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stall) gateway_->Control({{"fileFaults", {{"/files/e.zip", {{"stallAfter", 100}}}}}});
    // Bounded, so that a cancel that does not work fails instead of hanging.
    const auto bound =
        core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
    // Cancelled from inside the progress callback at the first report of the chosen stage.
    const auto ctx = core::Context::WithCancel(bound);
    InstallOptions options = options_;
    options.progress = [&](const UpdateProgress& p) {
      if (p.stage == c.cancel_at) ctx.Cancel(core::Error(kByTest));
    };
    auto installed =
        InstallRelease(ctx, net::Client(), Release("e.zip", NewVersion(), &keys_), options);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().Is(kByTest)) << installed.error().text();
    // The 60 s bound must not have fired, so the error comes from the cancel, not the timeout.
    EXPECT_FALSE(bound.IsDone());
    ExpectOldVersionStarts();
    // Names starting with "." would be temporary download or staging leftovers; none may remain in
    // the root or versions folder.
    for (const std::string& dir : {root_, root_ + "/versions"}) {
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
      }
    }
    gateway_->Admin("release");
    // Releases the stall and clears faults so the next case downloads normally.
    gateway_->Control({{"fileFaults", nlohmann::json::object()}});
  }
}

TEST(UpdaterLayoutTest, OnlyAVersionsFolderIsUpdatedInPlace) {
  // An executable inside versions/<version>/ yields the folder two levels above it; any other
  // layout yields no root.
  EXPECT_EQ(InstallRoot("/opt/velmdoc/versions/1.2.20/velmdoc"), "/opt/velmdoc");
  EXPECT_EQ(InstallRoot("/usr/bin/velmdoc"), std::nullopt);
}

}  // namespace
}  // namespace velmdoc::updater
