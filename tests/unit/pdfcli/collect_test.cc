// Which files a "translate" request picks from files and folders.
#include "pdfcli/collect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/files.h"
#include "pdfcli/command.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace velmdoc::pdfcli {
namespace {

using testing::WriteAll;

// SetUp builds a tree holding two real PDFs at the top and one in sub with a mixed-case extension.
// It also holds a .pdf file whose content is plain text, a PDF saved under a .txt name, a link
// from sub back to d, and a link to a.pdf.
class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core::MakeDirs(dir_.Join("d/sub")));
    WriteAll(dir_.Join("d/a.pdf"), testing::SmallPDF("a"));
    WriteAll(dir_.Join("d/sub/b.Pdf"), testing::SmallPDF("b"));
    WriteAll(dir_.Join("d/c.pdf"), testing::SmallPDF("c"));
    WriteAll(dir_.Join("d/text.pdf"), "hello");
    WriteAll(dir_.Join("d/paper.txt"), testing::SmallPDF("not named .pdf"));
    // "loop" points back up at d, so following it while walking would recurse without end.
    ASSERT_EQ(::symlink("..", dir_.Join("d/sub/loop").c_str()), 0);
    ASSERT_EQ(::symlink(dir_.Join("d/a.pdf").c_str(), dir_.Join("d/sub/link.pdf").c_str()), 0);
  }
  testing::TempDir dir_;
};

TEST_F(CollectTest, PicksRealPDFsWithoutFollowingLinksInFolders) {
  // skipped counts only rejected arguments, since the text.pdf and paper.txt files inside d leave
  // it at 0.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> pdfs;
    std::size_t skipped;
  } cases[] = {
      {{"d"}, {"d/a.pdf", "d/c.pdf", "d/sub/b.Pdf"}, 0},
      {{"d/sub"}, {"d/sub/b.Pdf"}, 0},
      {{"d/sub/link.pdf"}, {"d/a.pdf"}, 0},  // named by the user: followed
      {{"d", "d/a.pdf", "d/sub/../a.pdf"}, {"d/a.pdf", "d/c.pdf", "d/sub/b.Pdf"}, 0},
      {{"d/text.pdf", "d/paper.txt", "nowhere"}, {}, 3},
  };
  // Folder contents come back sorted, and the extension match ignores case. Links found inside
  // folders are not followed, while a link named directly resolves to its target. A file reached
  // both through a folder and by name, even via "..", appears once.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(dir_.Join(a));
    Collected got = CollectPDFs(args);
    std::vector<std::string> want;
    for (const auto& p : c.pdfs) want.push_back(dir_.Join(p));
    EXPECT_EQ(got.pdfs, want);
    EXPECT_EQ(got.skipped.size(), c.skipped);
    EXPECT_FALSE(got.truncated);
  }
}

TEST_F(CollectTest, StopsAtTheBound) {
  // A bound of 2 over a folder with three PDFs keeps two and sets truncated.
  Collected got = CollectPDFs({dir_.Join("d")}, 2);
  EXPECT_EQ(got.pdfs.size(), 2u);
  EXPECT_TRUE(got.truncated);
}

// The id stays the same while the file is unchanged, differs between files, and changes once the
// content and size change.
TEST_F(CollectTest, RequestIdFollowsTheFileState) {
  const std::string a = dir_.Join("d/a.pdf");
  const std::string id = RequestIDFor(a);
  EXPECT_EQ(RequestIDFor(a), id);
  EXPECT_NE(RequestIDFor(dir_.Join("d/c.pdf")), id);
  WriteAll(a, testing::SmallPDF("a changed, and longer"));
  EXPECT_NE(RequestIDFor(a), id) << "a changed file is a new request";
}

}  // namespace
}  // namespace velmdoc::pdfcli
