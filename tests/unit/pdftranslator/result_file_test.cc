/*
 * Checks ServeResultFile against real files and symbolic links in a temporary directory. Each
 * stored path is served through a local HttpServer and read back with a raw HTTP exchange. The
 * cases show that ".." removes the previous path component even when that component is a link to
 * elsewhere, and that a result which is itself a link answers 404.
 */
#include "pdftranslator/httpserver/result_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/files.h"
#include "net/http_server.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace velmdoc::pdftranslator::httpserver {
namespace {

// A stored result path is opened by its cleaned name, never through a link on the way.
TEST(ResultFileTest, StoredPathsCannotDetourThroughLinks) {
  testing::TempDir tmp;
  ASSERT_TRUE(core::MakeDirs(tmp.Join("job")));
  ASSERT_TRUE(core::MakeDirs(tmp.Join("elsewhere/deeper")));
  testing::WriteAll(tmp.Join("job/translated.pdf"), "inside");
  testing::WriteAll(tmp.Join("elsewhere/translated.pdf"), "outside");
  // job/x points to elsewhere/deeper. Resolving job/x/.. through the file system would therefore
  // reach elsewhere, which holds a different translated.pdf.
  ASSERT_EQ(::symlink(tmp.Join("elsewhere/deeper").c_str(), tmp.Join("job/x").c_str()), 0);
  // job/bilingual.pdf is a link to the file outside the job folder.
  ASSERT_EQ(::symlink(tmp.Join("elsewhere/translated.pdf").c_str(),
                      tmp.Join("job/bilingual.pdf").c_str()),
            0);
  struct Case {
    const char* name;
    std::string stored;
    int status;
    const char* body;
  };
  // The detour case must answer "inside": the path reduces to job/translated.pdf rather than
  // passing through the link at job/x.
  const Case cases[] = {
      {"plain path", tmp.Join("job/translated.pdf"), 200, "inside"},
      {"detour through a linked folder", tmp.Join("job/x/../translated.pdf"), 200, "inside"},
      {"the result itself a link", tmp.Join("job/bilingual.pdf"), 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new server, so each handler captures its own stored path.
    net::HttpServer server;
    std::string stored = c.stored;
    server.Handle("GET", "/r", [stored](const net::ServerRequest& req, net::ServerResponse& res) {
      ServeResultFile(req, res, stored);
    });
    ASSERT_TRUE(server.Start());
    std::string answer =
        testing::Exchange(server.port(), "GET /r HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(testing::StatusOf(answer), c.status) << answer;
    // The body is expected as its own CRLF-delimited line in the raw response text.
    if (c.body)
      EXPECT_NE(answer.find(std::string("\r\n") + c.body + "\r\n"), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace velmdoc::pdftranslator::httpserver
