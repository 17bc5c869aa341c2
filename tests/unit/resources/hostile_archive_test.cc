/*
 * Builds zip archives that each pair a well-formed engine component with one unsafe or oversized
 * entry, installs each through the shared InstallTest fixture, and checks that the run fails with
 * the expected message. Typed and Declared build entries with a chosen file mode, or with a
 * declared size that may disagree with the data. With prepends the good component, and Many makes
 * many small files. After every case the resource root must match its state before the loop,
 * except for generations and payloads folders that hold nothing new. No path containing evil may
 * appear anywhere under the temporary folder.
 */
#include <sys/stat.h>

#include <filesystem>

#include "core/files.h"
#include "install_fixture.h"

namespace velmdoc::resources {
namespace {

using testing::ZipDir;
using testing::ZipEntry;
using testing::ZipFile;

// The mode carries the file type bits, so an entry of any kind can be written; the declared-size
// field is left empty and the flag that Declared uses for deflate is false.
ZipEntry Typed(std::string name, std::uint32_t mode, std::string data = "") {
  return {std::move(name), std::move(data), mode, {}, false};
}

// The declared size is stored apart from the data, so the archive can claim a size the entry does
// not have; deflate lets a long run of zeros take little archive space.
ZipEntry Declared(std::string name, std::string data, std::uint64_t declared, bool deflate) {
  return {std::move(name), std::move(data), S_IFREG | 0644, declared, deflate};
}

// A well-formed component followed by the hostile entries.
std::vector<ZipEntry> With(std::vector<ZipEntry> hostile) {
  std::vector<ZipEntry> out = {ZipDir("engine/"), ZipDir("engine/bin/"),
                               ZipFile("engine/bin/tool", "tool")};
  out.insert(out.end(), hostile.begin(), hostile.end());
  return out;
}

std::vector<ZipEntry> Many(int n) {
  std::vector<ZipEntry> out;
  // Names f0, f1 and so on under engine/, so no two collide and only the entry count is tested.
  for (int i = 0; i < n; ++i) out.push_back(ZipFile("engine/f" + std::to_string(i), "x"));
  return out;
}

TEST_F(InstallTest, HostileArchivesAreRefusedAndWriteNothingOutsideTheScratchFolder) {
  // 4 MiB of zero bytes, four times the 1 MiB unpacked cap set in small below.
  const std::string zeros(4 << 20, '\0');
  Limits small;
  // 64 entries: Many(62) plus the three entries from With gives 65, one over the cap; likewise
  // Many(4094) plus three gives the 4097 of that case's name.
  small.MaxEntries = 64;
  // Two files of 600 KiB (614400 bytes each) stay under this 1048576-byte cap one at a time but
  // reach 1228800 together, and the 4 MiB zero bombs exceed it on their own.
  small.MaxUnpackedBytes = 1 << 20;
  // A case passes when its error appears anywhere in the run's error text; the NUL case builds its
  // name with an explicit length of 23, so the bytes after the NUL stay in the name.
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    Limits limits;
    std::string error;
  } cases[] = {
      {"dot-dot entry",
       With({ZipFile("engine/../../evil.txt", "x")}),
       {},
       "resource zip-slip entry \"engine/../../evil.txt\": "},
      {"leading dot-dot", With({ZipFile("../evil.txt", "x")}), {}, "escapes its root"},
      {"absolute path",
       With({ZipFile("/tmp/velmdoc-evil.txt", "x")}),
       {},
       "is not a portable relative path"},
      {"drive letter with slash",
       With({ZipFile("C:/evil.txt", "x")}),
       {},
       "is not a portable relative path"},
      {"drive-relative name",
       With({ZipFile("c:evil.txt", "x")}),
       {},
       "is not a portable relative path"},
      {"backslash escape",
       With({ZipFile("engine\\..\\..\\evil.txt", "x")}),
       {},
       "is not a portable relative path"},
      {"the folder itself", With({ZipFile("engine/..", "x")}), {}, "escapes its root"},
      {"symlink entry",
       With({Typed("engine/link", S_IFLNK | 0777, "/etc")}),
       {},
       "resource archive contains symlink: engine/link"},
      {"symlink then a file through it",
       With({Typed("engine/out", S_IFLNK | 0777, "../../.."), ZipFile("engine/out/evil.txt", "x")}),
       {},
       "resource archive contains symlink: engine/out"},
      {"symlink as a folder entry",
       With({Typed("engine/d/", S_IFLNK | 0777, "/")}),
       {},
       "contains symlink"},
      {"hard-link record (unknown type bits)",
       With({Typed("engine/hard", 0xF000 | 0644, "engine/bin/tool")}),
       {},
       "resource archive contains unsafe file type: engine/hard"},
      {"character device",
       With({Typed("engine/tty", S_IFCHR | 0666)}),
       {},
       "contains unsafe file type: engine/tty"},
      {"block device",
       With({Typed("engine/sda", S_IFBLK | 0660)}),
       {},
       "contains unsafe file type"},
      {"fifo", With({Typed("engine/pipe", S_IFIFO | 0644)}), {}, "contains unsafe file type"},
      {"socket", With({Typed("engine/sock", S_IFSOCK | 0755)}), {}, "contains unsafe file type"},
      {"duplicate name",
       With({ZipFile("engine/bin/tool", "second")}),
       {},
       "resource archive contains duplicate entry \"engine/bin/tool\""},
      {"duplicate after cleaning",
       With({ZipFile("engine/bin/./tool", "second")}),
       {},
       "contains duplicate entry"},
      {"name with a NUL byte",
       With({ZipFile(std::string("engine/a\0/../../../evil", 23), "x")}),
       {},
       "engine/a"},
      {"more entries than the cap", With(Many(62)), small, "resource archive has too many files"},
      {"4097 entries under the default cap",
       With(Many(4094)),
       {},
       "resource archive has too many files"},
      {"declared size smaller than the data",
       With({Declared("engine/lie", "0123456789", 4, false)}),
       {},
       "engine/lie"},
      {"declared size larger than the data",
       With({Declared("engine/lie", "0123", 10, false)}),
       {},
       "engine/lie"},
      {"bomb: declared sizes over the cap",
       With({Declared("engine/bomb", zeros, zeros.size(), true)}), small,
       "resource archive exceeds extracted size limit"},
      {"bomb: declares little, unpacks to much", With({Declared("engine/bomb", zeros, 1000, true)}),
       small, "engine/bomb"},
      {"many files that add up past the cap",
       With({Declared("engine/a", std::string(600 << 10, 'a'), 600 << 10, true),
             Declared("engine/b", std::string(600 << 10, 'b'), 600 << 10, true)}),
       small, "resource archive exceeds extracted size limit"},
  };
  ASSERT_GE(std::size(cases), 20u);
  // Taken once before the loop, so each case is compared with the untouched root rather than with
  // the root the previous case left.
  const auto root_before = Snapshot(root_);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A distinct archive name per case keeps the served files apart; every case uses id engine, so
    // the well-formed part always sits under the expected top folder.
    Resource r =
        Archive("hostile" + std::to_string(n++) + ".zip", "r-6g", "engine", "1.0", c.entries);
    auto run = Run({r}, c.limits);
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().text().find(c.error), std::string::npos) << run.error().text();
    // Even a refused archive must leave error as the last phase reported for the slot.
    EXPECT_EQ(Phases("r-6g").back(), "error");
    auto after = Snapshot(root_);
    // Only the top-level keys are removed; any path below generations or payloads stays in the map
    // and makes the comparison fail.
    after.erase("generations");
    after.erase("payloads");
    EXPECT_EQ(after, root_before) << "no generation, scratch folder or index is left";
    EXPECT_TRUE(std::filesystem::is_empty(root_ + "/generations"));
  }
  // The absolute-path case names exactly this file, so its absence shows nothing was written
  // there.
  EXPECT_FALSE(std::filesystem::exists("/tmp/velmdoc-evil.txt"));
  // Every hostile name contains evil, so any such path under the temporary folder means an entry
  // was written where it should not be.
  for (const auto& [path, kind] : Snapshot(tmp_.path())) {
    EXPECT_EQ(path.find("evil"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace velmdoc::resources
