/*
 * Tests the file helpers on real temporary directories. WriteFileAtomic replaces a target through
 * a temp file and leaves no temp behind, whether it succeeds or fails. The tests also cover binary
 * ReadFile, recursive MakeDirs, and type checks that do not follow symlinks. The lexical path
 * helpers clean paths like Go's path package. StaysUnderRoot refuses paths that leave the root or
 * pass through links or special files.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace velmdoc::core {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// Sorting makes the listing independent of directory order, so any leftover temp file shows up as
// an extra name.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileAtomicTest, ReplacesTheTargetWithTheRequestedModeAndLeavesNoTemp) {
  TempDir dir;
  std::string path = dir.Join("job.json");
  WriteAll(path, "old");
  ASSERT_TRUE(WriteFileAtomic(path, "new content", 0600));
  EXPECT_EQ(ReadAll(path), "new content");
  // Masking with 0777 keeps only the permission bits, dropping the file-type bits that st_mode
  // also holds.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only job.json is left, so the temp file used for the write did not remain beside it.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"job.json"});
}

TEST(WriteFileAtomicTest, FailureKeepsTheOldFileAndRemovesTheTemp) {
  TempDir dir;
  std::string target = dir.Join("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  WriteAll(target + "/inside", "keep");
  // Renaming a file over a non-empty directory fails after the temp file was written.
  auto st = WriteFileAtomic(target, "data");
  ASSERT_FALSE(st);
  // After the failed rename, the directory holds only target, so the temp file was removed; the
  // directory's contents are untouched.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(ReadAll(target + "/inside"), "keep");

  // A missing parent directory fails with kErrNotExist.
  auto missing_dir = WriteFileAtomic(dir.Join("no/such/file"), "x");
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(missing_dir.error().Is(kErrNotExist));
}

TEST(ReadFileTest, ReadsBinaryAndReportsMissingFiles) {
  TempDir dir;
  // The embedded zero byte and 0xff check that ReadFile returns raw bytes and does not stop at a
  // NUL.
  std::string data("a\0b\xff", 4);
  WriteAll(dir.Join("bin"), data);
  EXPECT_EQ(ReadFile(dir.Join("bin")).value(), data);
  auto missing = ReadFile(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotExist));
}

TEST(MakeDirsTest, CreatesParentsAndRefusesAFileInTheWay) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.Join("a/b/c"), 0700));
  EXPECT_TRUE(IsDirectoryNotLink(dir.Join("a/b/c")));
  // Calling again on a directory that already exists succeeds.
  ASSERT_TRUE(MakeDirs(dir.Join("a/b/c")));  // existing is fine
  WriteAll(dir.Join("file"), "x");
  // A regular file used as a path component makes MakeDirs fail.
  EXPECT_FALSE(MakeDirs(dir.Join("file/sub")));
}

TEST(LstatChecksTest, LinksAreNeitherRegularFilesNorDirectories) {
  TempDir dir;
  WriteAll(dir.Join("f"), "x");
  ASSERT_EQ(::mkdir(dir.Join("d").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.Join("f").c_str(), dir.Join("lf").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Join("d").c_str(), dir.Join("ld").c_str()), 0);
  EXPECT_TRUE(IsRegularFile(dir.Join("f")));
  // A symlink to a regular file is not reported as one, so the check does not follow links.
  EXPECT_FALSE(IsRegularFile(dir.Join("lf")));
  EXPECT_FALSE(IsRegularFile(dir.Join("d")));
  EXPECT_TRUE(IsDirectoryNotLink(dir.Join("d")));
  EXPECT_FALSE(IsDirectoryNotLink(dir.Join("ld")));
  // Exists is true for the link itself, unlike the two type checks.
  EXPECT_TRUE(Exists(dir.Join("ld")));
  EXPECT_FALSE(Exists(dir.Join("missing")));
}

TEST(PathTest, CleanJoinBaseDir) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {CleanPath(""), "."},
      {CleanPath("a//b/./c/"), "a/b/c"},
      {CleanPath("/../a/../b"), "/b"},
      {CleanPath("../../x"), "../../x"},
      {CleanPath("a/.."), "."},
      {JoinPath("/root", "../etc"), "/etc"},
      {JoinPath("/root", "jobs/x"), "/root/jobs/x"},
      {BaseName("/a/b.pdf"), "b.pdf"},
      {BaseName("/a/b/"), "b"},
      {DirName("/a/b.pdf"), "/a"},
      {DirName("b.pdf"), "."},
      {DirName("/b"), "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(PathTest, LexicalContainment) {
  EXPECT_TRUE(IsLexicallyWithin("/r", "/r"));
  EXPECT_TRUE(IsLexicallyWithin("/r", "/r/a/../b"));
  // "/r/../x" cleans to "/x", outside /r.
  EXPECT_FALSE(IsLexicallyWithin("/r", "/r/../x"));
  // "/rx" shares the string prefix but is not under /r, because containment is checked at a
  // separator boundary.
  EXPECT_FALSE(IsLexicallyWithin("/r", "/rx"));
  EXPECT_TRUE(IsLexicallyWithin("/", "/anything"));
}

TEST(StaysUnderRootTest, RefusesLinksAnywhereBelowTheRoot) {
  TempDir dir;
  std::string root = dir.Join("root");
  ASSERT_TRUE(MakeDirs(root + "/jobs/a"));
  WriteAll(root + "/jobs/a/job.json", "{}");
  ASSERT_EQ(::symlink("/tmp", (root + "/jobs/link").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/jobs/a/job.json").c_str(), (root + "/jobs/a/lj").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/jobs/a/fifo").c_str(), 0600), 0);

  EXPECT_TRUE(StaysUnderRoot(root, root + "/jobs/a/job.json"));
  // A final element that does not exist yet is accepted when its parents are plain directories
  // under the root.
  EXPECT_TRUE(StaysUnderRoot(root, root + "/jobs/a/not-yet"));
  // The remaining cases fail for different reasons. One passes through a linked directory, and
  // another names a link. Others name a FIFO, escape with "..", or use a regular file as a
  // directory.
  EXPECT_FALSE(StaysUnderRoot(root, root + "/jobs/link/x"));
  EXPECT_FALSE(StaysUnderRoot(root, root + "/jobs/a/lj"));
  EXPECT_FALSE(StaysUnderRoot(root, root + "/jobs/a/fifo"));
  EXPECT_FALSE(StaysUnderRoot(root, root + "/../outside"));
  EXPECT_FALSE(StaysUnderRoot(root, root + "/jobs/a/job.json/x"));
}

}  // namespace
}  // namespace velmdoc::core
