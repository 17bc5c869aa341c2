/*
 * Tests that UnpackZip honours the context given as UnzipOptions::stop. A live context lets the
 * archive be fully extracted. An already cancelled one makes the unpack fail with the cancel cause
 * and a message carrying text_prefix, and leaves the destination empty.
 */
#include "core/zip.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace velmdoc::core {
namespace {

// The cause handed to Cancel; the unpack's error must match it through Is.
constexpr ErrorKind kErrShutdown{"shutting down"};

// An ended context stops an unpack before it writes anything; a live one lets it finish.
TEST(ZipTest, UnpackStopsWhenItsContextHasEnded) {
  testing::TempDir dir;
  const std::string archive = dir.path() + "/a.zip";
  testing::WriteZip(archive, {testing::ZipDir("bin/"), testing::ZipFile("bin/tool", "tool", 0755),
                              testing::ZipFile("readme", "text")});
  struct Case {
    bool ended;
    bool unpacked;
  };
  // Both cases unpack the same archive into separate directories, so the cancelled case cannot see
  // files written by the live one.
  for (const Case& c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.ended ? "ended" : "live");
    const std::string dest = dir.path() + (c.ended ? "/ended" : "/live");
    ASSERT_TRUE(MakeDirs(dest, 0755));
    Context ctx = Context::WithCancel(Context::Background());
    if (c.ended) ctx.Cancel(Error(kErrShutdown));
    UnzipOptions options;
    options.text_prefix = "updater: ";
    options.stop = &ctx;

    auto unpacked = UnpackZip(archive, dest, options);

    EXPECT_EQ(static_cast<bool>(unpacked), c.unpacked);
    EXPECT_EQ(std::filesystem::exists(dest + "/bin/tool"), c.unpacked);
    if (!unpacked) {
      EXPECT_TRUE(unpacked.error().Is(kErrShutdown)) << unpacked.error().text();
      // The prefix from the options starts the stop message, which shows that the text is built
      // from UnzipOptions.
      EXPECT_NE(unpacked.error().text().find("updater: unpack stopped"), std::string::npos);
      EXPECT_TRUE(std::filesystem::is_empty(dest));
    }
  }
}

}  // namespace
}  // namespace velmdoc::core
