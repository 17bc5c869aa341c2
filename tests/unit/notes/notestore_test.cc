/*
 * Tests the note store: validation limits and their order, a stable hexadecimal ID built from all
 * three note fields, file-name cleaning, and saving into a Velmdoc folder inside a vault. The save
 * tests check the exact path, contents and permissions, the reuse of a file for an identical note
 * and numbered names when a name is taken. They also check that bad vaults and links are refused
 * and that a write cut short by a file-size limit leaves no file behind.
 */
#include "notes/notestore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace velmdoc::notes {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;

// The note fields are the title, the markdown and the source, in that order, as the error kinds in
// the validation cases show.
Note Sample(std::string title = "Attention 笔记") {
  return {std::move(title), "## 要点\n\n$E=mc^2$\n", "conv-1:msg-2"};
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// The title limit counts characters, not bytes: 160 three-byte characters pass and 161 fail.
// Whitespace, including the ideographic space, counts as blank.
TEST(NoteValidateTest, RefusesEachBrokenRuleWithItsMessage) {
  struct Case {
    const char* name;
    Note note;
    const core::ErrorKind* want;
  } cases[] = {
      {"160 characters", {Repeat("题", 160), "x", "s"}, nullptr},
      {"161 characters", {Repeat("题", 161), "x", "s"}, &kErrNoteTitle},
      {"500 characters", {Repeat("a", 500), "x", "s"}, &kErrNoteTitle},
      {"only spaces", {" \t\u3000 ", "x", "s"}, &kErrNoteTitle},
      {"blank markdown", {"t", "\n \n", "s"}, &kErrNoteMarkdown},
      {"markdown over 1 MB",
       {"t", std::string(kMaxMarkdownBytes + 1, 'x'), "s"},
       &kErrNoteMarkdown},
      {"markdown of 1 MB", {"t", std::string(kMaxMarkdownBytes, 'x'), "s"}, nullptr},
      {"no source", {"t", "x", ""}, &kErrNoteSource},
      {"source over 512 bytes", {"t", "x", std::string(513, 's')}, &kErrNoteSource},
      // The title is checked first.
      {"everything broken", {"", "", ""}, &kErrNoteTitle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Status st = Validate(c.note);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), *c.want));
    EXPECT_EQ(st.error().text(), c.want->text);
  }
}

TEST(NoteIDTest, IsStableAndSeparatesItsFields) {
  Note a{"ab", "c", "s"};
  EXPECT_EQ(ID(a), ID(Note{"ab", "c", "s"}));
  // The ID is 24 lowercase hexadecimal characters.
  EXPECT_EQ(ID(a).size(), 24u);
  EXPECT_EQ(ID(a).find_first_not_of("0123456789abcdef"), std::string::npos);
  // Moving a character across the field boundary is a different note.
  EXPECT_NE(ID(a), ID(Note{"a", "bc", "s"}));
  EXPECT_NE(ID(a), ID(Note{"ab", "c", "s2"}));
}

// Separators and reserved characters each become "-", leading and trailing spaces and dots are
// trimmed, and a title left empty takes a fixed default name.
TEST(NoteSafeTitleTest, ReplacesUnsafeCharactersAndKeepsNamesShort) {
  struct Case {
    std::string title, want;
  } cases[] = {
      {"a/b:c", "a-b-c"},
      {"..", "研究笔记"},
      {"...", "研究笔记"},
      {"  ../../etc/passwd ", "-..-etc-passwd"},
      {std::string("a\0b", 3), "a-b"},
      {"x\\y*z?\"<>|", "x-y-z-----"},
      {" . 标题 . ", "标题"},
      {"tab\there", "tab-here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(SafeTitle(c.title), c.want);
  }
  // 160 three-byte characters would make a name past the file system's 255-byte limit.
  std::string stem = SafeTitle(Repeat("题", 160));
  EXPECT_LE(stem.size(), 200u);
  // 66 three-byte characters make 198 bytes, which fits the 200-byte cap.
  EXPECT_EQ(stem, Repeat("题", 66));
}

TEST(NoteSaveTest, WritesTheNoteWithTitleAndSourceMarker) {
  TempDir vault;
  Note note = Sample("a/b:c");
  auto path = Save(vault.path(), note);
  ASSERT_TRUE(path) << path.error().text();
  // The name is the cleaned title, a dash and the first 8 ID characters plus .md, inside the
  // vault's Velmdoc folder.
  EXPECT_EQ(*path, vault.path() + "/Velmdoc/a-b-c-" + ID(note).substr(0, 8) + ".md");
  EXPECT_EQ(ReadAll(*path),
            "# a/b:c\n\n## 要点\n\n$E=mc^2$\n\n\n---\n来源：Velmdoc 对话\n"
            "<!-- velmdoc-source: " +
                ID(note) + " -->\n");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The note file is readable by its owner only, and the folder is accessible to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(vault.Join("Velmdoc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(NoteSaveTest, SameNoteTwiceIsOneFileAndATakenNameMovesOn) {
  TempDir vault;
  Note note = Sample();
  auto first = Save(vault.path(), note);
  auto again = Save(vault.path(), note);
  ASSERT_TRUE(first && again);
  // Identical content at the expected name means the existing file is reused rather than copied.
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(FilesIn(vault.Join("Velmdoc")).size(), 1u);

  // The user edited the saved file: the same note no longer matches it and goes to "-1".
  testing::WriteAll(*first, "edited by hand\n");
  auto after_edit = Save(vault.path(), note);
  ASSERT_TRUE(after_edit);
  // Dropping the 3 characters of ".md" and adding "-1.md" gives the next candidate; the edited
  // file stays untouched.
  EXPECT_EQ(*after_edit, first->substr(0, first->size() - 3) + "-1.md");
  EXPECT_EQ(ReadAll(*first), "edited by hand\n");
}

TEST(NoteSaveTest, AHundredTakenNamesAreTooMany) {
  TempDir vault;
  Note note = Sample("t");
  std::string stem = vault.Join("Velmdoc/t-" + ID(note).substr(0, 8));
  fs::create_directory(vault.Join("Velmdoc"));
  testing::WriteAll(stem + ".md", "other");
  // The base name plus -1 through -99 makes 100 names, all holding other content, so Save has
  // nowhere left to write.
  for (int i = 1; i < 100; ++i) testing::WriteAll(stem + "-" + std::to_string(i) + ".md", "other");
  auto path = Save(vault.path(), note);
  ASSERT_FALSE(path);
  EXPECT_TRUE(core::Is(path.error(), kErrTooManyNames));
}

TEST(NoteSaveTest, RefusesUnusableVaultsAndLinksInsideTheVault) {
  TempDir vault, elsewhere;
  EXPECT_TRUE(core::Is(Save("relative/vault", Sample()).error(), kErrNoVault));
  EXPECT_TRUE(core::Is(Save("", Sample()).error(), kErrNoVault));
  EXPECT_TRUE(core::Is(Save(vault.Join("gone"), Sample()).error(), kErrVaultUnreachable));

  // A "Velmdoc" link inside the vault would lead out of it.
  fs::create_directory_symlink(elsewhere.path(), vault.Join("Velmdoc"));
  // The save must fail without writing anything through the linked Velmdoc folder.
  EXPECT_FALSE(Save(vault.path(), Sample()));
  EXPECT_TRUE(FilesIn(elsewhere.path()).empty());

  // A note file name taken by a link is skipped, never written through.
  fs::remove(vault.Join("Velmdoc"));
  fs::create_directory(vault.Join("Velmdoc"));
  Note note = Sample("t");
  std::string name = "t-" + ID(note).substr(0, 8) + ".md";
  fs::create_symlink(elsewhere.Join("target.md"), vault.Join("Velmdoc/" + name));
  auto path = Save(vault.path(), note);
  ASSERT_TRUE(path);
  // The linked name is passed over for the "-1" name, and the link's target is never created.
  EXPECT_EQ(fs::path(*path).filename(), "t-" + ID(note).substr(0, 8) + "-1.md");
  EXPECT_TRUE(FilesIn(elsewhere.path()).empty());
}

TEST(NoteSaveTest, AVaultThatIsALinkIsFollowedToItsFolder) {
  TempDir dir;
  fs::create_directory(dir.Join("real"));
  fs::create_directory_symlink(dir.Join("real"), dir.Join("vault"));
  auto path = Save(dir.Join("vault"), Sample());
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path).parent_path(), dir.Join("vault/Velmdoc"));
  EXPECT_EQ(FilesIn(dir.Join("real/Velmdoc")).size(), 1u);
}

// The file-size limit stands in for a full disk: the write fails part-way.
TEST(NoteSaveTest, AFailedWriteLeavesNoPartialFile) {
  TempDir vault;
  Note note{"big", std::string(64 * 1024, 'x'), "c:m"};
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored so that passing the limit makes the write fail with EFBIG instead of
  // killing the test. The limit and the handler are restored right after Save, before any
  // assertion can return early.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // 4096 bytes is well below the 64 KiB note, so the write fails part-way through.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto path = Save(vault.path(), note);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().sys_errno(), EFBIG) << path.error().text();
  EXPECT_TRUE(FilesIn(vault.Join("Velmdoc")).empty());
}

}  // namespace
}  // namespace velmdoc::notes
