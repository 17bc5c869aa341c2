/*
 * Exercises DownloadToFile against a loopback server with three routes: a 100,000-byte body, a 404
 * page, and a body that stalls after its first bytes. Routes are registered in SetUp before the
 * server starts. TearDown sets release_ before stopping the server so the stalling handler can
 * return. Each download writes to its own file under a temporary directory.
 */
#include "net/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/signal.h"
#include "net/stall_guard.h"
#include "stalling_body.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace velmdoc::net {
namespace {

using namespace std::chrono_literals;

// 100,000 identical bytes, so a download cut short must equal a prefix of this string.
const std::string kBody(100000, 'v');

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kBody, "application/zip");
    });
    server_.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such file", "text/plain");
    });
    // The first bytes, then nothing until the test ends.
    testing::ServeStallingBody(server_.server(), "/stall", release_);
    server_.Start();
  }
  // The stalling route waits on release_, so it is released first and the handler can end before
  // Stop waits for it.
  void TearDown() override {
    release_.Set();
    server_.Stop();
  }

  core::OneShot release_;
  testing::LoopbackServer server_;
  testing::TempDir dir_;
};

TEST_F(DownloadTest, WritesHashesAndBoundsTheBody) {
  struct Case {
    const char* name;
    std::int64_t limit;
    std::int64_t want_written;  // limit + 1: the body went on past the limit
  };
  // A limit of 0 means no bound. When the body is longer than the limit, 4096, the download is
  // expected to stop one byte past it, at 4097.
  const Case cases[] = {
      {"no limit", 0, 100000},
      {"limit is the size", 100000, 100000},
      {"limit above the size", 200000, 100000},
      {"body longer than the limit", 4096, 4097},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh file (d0, d1, and so on) because, as the last test shows, an existing
    // destination makes the download fail.
    const std::string dest = dir_.Join("d" + std::to_string(n++));
    std::vector<std::int64_t> reports;
    auto got = DownloadToFile(core::Context::Background(), Client(),
                              {.url = server_.Url("/file"),
                               .dest = dest,
                               .limit = c.limit,
                               .progress = [&](std::int64_t w) { reports.push_back(w); }});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->written, c.want_written);
    const std::string on_disk = testing::ReadAll(dest);
    EXPECT_EQ(on_disk, kBody.substr(0, static_cast<std::size_t>(c.want_written)));
    // The reported hash must be that of the bytes actually on disk, including the extra byte in
    // the over-limit case.
    EXPECT_EQ(got->sha256, core::Sha256Hex(on_disk));
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    // Progress never passes the limit. For limit 4096 the last report is min(4097, 4096) = 4096,
    // and with no limit it equals the bytes written.
    EXPECT_EQ(reports.back(), c.limit > 0 ? std::min(c.want_written, c.limit) : c.want_written);
  }
}

TEST_F(DownloadTest, RefusedAnswersStallsAndTakenNamesFail) {
  auto refused = DownloadToFile(core::Context::Background(), Client(),
                                {.url = server_.Url("/missing"), .dest = dir_.Join("a")});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrDownloadStatus));
  EXPECT_EQ(refused.error().text(), "HTTP 404");
  EXPECT_EQ(testing::ReadAll(dir_.Join("a")), "") << "the error page is not written";

  auto stalled =
      DownloadToFile(core::Context::Background(), Client(),
                     {.url = server_.Url("/stall"), .dest = dir_.Join("b"), .stall = 300ms});
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().Is(kErrBodyStalled)) << stalled.error().text();

  // The destination already exists, so the download must fail and leave the old content untouched.
  testing::WriteAll(dir_.Join("c"), "kept");
  auto taken = DownloadToFile(core::Context::Background(), Client(),
                              {.url = server_.Url("/file"), .dest = dir_.Join("c")});
  ASSERT_FALSE(taken);
  EXPECT_EQ(testing::ReadAll(dir_.Join("c")), "kept");
}

}  // namespace
}  // namespace velmdoc::net
