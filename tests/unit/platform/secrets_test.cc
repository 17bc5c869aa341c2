/*
 * Tests keeping secrets at rest: ProtectSecret encrypts a value with a per-directory key file and
 * returns text that starts with kSecretMarker, and UnprotectSecret reverses it with the same
 * directory's key. The tests cover round trips of arbitrary bytes, random output per call, file
 * modes, refusing damaged or foreign values and bad key files, and threads racing to create the
 * first key.
 */
#include "platform/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "support/temp_dir.h"

namespace velmdoc::platform {
namespace {

using testing::TempDir;

// lstat reports on a link itself rather than its target; the mask keeps the permission and special
// bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The data directory is not created beforehand, so the first ProtectSecret must create it.
class SecretsTest : public ::testing::Test {
 protected:
  std::string DataDir() const { return tmp_.Join("data"); }
  std::string KeyPath() const { return DataDir() + "/secret.key"; }

  TempDir tmp_;
};

TEST_F(SecretsTest, RoundTripsAnyBytesAndHidesThePlainText) {
  // Covers empty input, embedded NUL and bytes that are not UTF-8, multibyte text and a long
  // value.
  const std::string kCases[] = {
      "",
      "sk-live-0123456789",
      std::string("nul\0inside\xff\xfe", 12),
      "密钥 with 中文",
      std::string(10000, 'x'),
  };
  for (const std::string& plain : kCases) {
    SCOPED_TRACE(plain.substr(0, 20));
    auto stored = ProtectSecret(plain, DataDir());
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_TRUE(IsProtected(*stored));
    EXPECT_TRUE(stored->starts_with(kSecretMarker));
    // Very short values could turn up in the encoded text by chance, so only longer ones are
    // checked for absence.
    if (plain.size() > 3) {
      EXPECT_EQ(stored->find(plain), std::string::npos);
    }
    auto back = UnprotectSecret(*stored, DataDir());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, plain);
  }
}

// Two calls on the same value must differ, so each call adds fresh randomness.
TEST_F(SecretsTest, SameValueProtectsDifferentlyEachTime) {
  auto a = ProtectSecret("token", DataDir());
  auto b = ProtectSecret("token", DataDir());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

// First use creates the directory as 0700 and a 32-byte key file as 0600.
TEST_F(SecretsTest, CreatesPrivateFolderAndKeyFile) {
  ASSERT_TRUE(ProtectSecret("x", DataDir()));
  EXPECT_EQ(ModeOf(DataDir()), 0700u);
  EXPECT_EQ(ModeOf(KeyPath()), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  // No temp files are left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(DataDir())) {
    names.push_back(entry.path().filename().string());
  }
  // The key file must be the only entry, so whatever creates it leaves no temporary file behind.
  EXPECT_EQ(names, std::vector<std::string>{"secret.key"});
}

TEST_F(SecretsTest, RefusesDamagedForeignOrUnmarkedValues) {
  auto stored = ProtectSecret("the secret", DataDir());
  ASSERT_TRUE(stored);
  std::string flipped = *stored;
  // A character well inside the ciphertext, so every bit of it counts.
  char& mid = flipped[kSecretMarker.size() + 24];
  // Swapping between A and B guarantees the character really changes.
  mid = mid == 'A' ? 'B' : 'A';

  TempDir other;
  auto foreign = ProtectSecret("the secret", other.path());
  ASSERT_TRUE(foreign);

  // Damaged, truncated, undecodable, empty after the marker, encrypted under another directory's
  // key, or unmarked: each must fail with kErrSecretUnreadable.
  const std::string kCases[] = {
      flipped,
      stored->substr(0, stored->size() - 4),
      std::string(kSecretMarker) + "!!not base64!!",
      std::string(kSecretMarker),
      *foreign,
      "the secret",
  };
  for (const std::string& value : kCases) {
    SCOPED_TRACE(value);
    auto plain = UnprotectSecret(value, DataDir());
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().Is(kErrSecretUnreadable)) << plain.error().text();
  }
}

// With no key file, decryption fails with kErrNotExist and must not create one.
TEST_F(SecretsTest, UnprotectNeverCreatesAKey) {
  auto plain = UnprotectSecret(
      std::string(kSecretMarker) + core::Base64URLEncode(std::string(40, 'a')), DataDir());
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Is(core::kErrNotExist)) << plain.error().text();
  EXPECT_NE(::access(KeyPath().c_str(), F_OK), 0);
}

// A key file that is a symbolic link is refused even when its target holds 32 bytes; one of the
// wrong size fails with kErrSecretKeyInvalid.
TEST_F(SecretsTest, RefusesKeyFileThatIsALinkOrHasTheWrongSize) {
  ASSERT_EQ(::mkdir(DataDir().c_str(), 0700), 0);
  testing::WriteAll(tmp_.Join("elsewhere.key"), std::string(32, 'k'));
  ASSERT_EQ(::symlink(tmp_.Join("elsewhere.key").c_str(), KeyPath().c_str()), 0);
  EXPECT_FALSE(ProtectSecret("x", DataDir()));

  ASSERT_EQ(::unlink(KeyPath().c_str()), 0);
  testing::WriteAll(KeyPath(), "short");
  auto stored = ProtectSecret("x", DataDir());
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().Is(kErrSecretKeyInvalid)) << stored.error().text();
}

// Threads race to create the first key; if two kept different keys, some values would fail to
// decrypt with the one left on disk.
TEST_F(SecretsTest, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  // Each slot starts out as a failure, so a thread that never stored its result fails the test.
  std::vector<core::Result<std::string>> results(kThreads, core::Fail(core::Error("unset")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { results[i] = ProtectSecret("v" + std::to_string(i), DataDir()); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]) << results[i].error().text();
    auto plain = UnprotectSecret(*results[i], DataDir());
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(*plain, "v" + std::to_string(i));
  }
}

}  // namespace
}  // namespace velmdoc::platform
