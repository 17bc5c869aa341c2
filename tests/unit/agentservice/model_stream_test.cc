// Server-sent events arrive in arbitrary pieces; model addresses follow the base URL's version.
#include <gtest/gtest.h>

#include "agentservice/model.h"
#include "agentservice/model_http.h"

namespace velmdoc::agentservice {
namespace {

// The stream mixes a comment line, CRLF and LF line ends, an event with two data lines, and a last
// event with no blank line after it.
TEST(SseParserTest, EventsSurviveAnySplitOfTheStream) {
  const std::string stream =
      ": comment\r\nevent: a\r\ndata: {\"x\":1}\r\n\r\n"
      "data: line one\ndata: line two\n\n"
      "event: b\ndata: last";
  // Sizes 1, 2 and 7 cut lines and CRLF pairs at many points. 1000 exceeds the stream's length, so
  // the stream arrives in one Feed.
  for (std::size_t piece : {1u, 2u, 7u, 1000u}) {
    SCOPED_TRACE(piece);
    std::vector<std::pair<std::string, std::string>> seen;
    SseParser parser([&](std::string_view e, std::string_view d) {
      seen.emplace_back(e, d);
      return core::Ok();
    });
    for (std::size_t i = 0; i < stream.size(); i += piece)
      ASSERT_TRUE(parser.Feed(stream.substr(i, piece)));
    // Finish must deliver the last event, which never got its terminating blank line.
    ASSERT_TRUE(parser.Finish());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"a", "{\"x\":1}"}));
    // With no event line the name is empty, and the data lines are joined with a single newline.
    EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"", "line one\nline two"}));
    EXPECT_EQ(seen[2], (std::pair<std::string, std::string>{"b", "last"}));
  }
}

// The cases add v1 only when the last path segment is not already a version like v1 or v3. A
// trailing slash is not doubled, and v1beta does not count as a version.
TEST(VersionedURLTest, AddsAVersionOnlyWhenTheBaseHasNone) {
  struct Case {
    const char* base;
    const char* suffix;
    const char* url;
  } cases[] = {
      {"http://127.0.0.1:8080", "messages", "http://127.0.0.1:8080/v1/messages"},
      {"http://127.0.0.1:9/anthropic/", "messages", "http://127.0.0.1:9/anthropic/v1/messages"},
      {"http://127.0.0.1:11434/v1", "chat/completions",
       "http://127.0.0.1:11434/v1/chat/completions"},
      {"http://127.0.0.1:9/ark/api/v3", "chat/completions",
       "http://127.0.0.1:9/ark/api/v3/chat/completions"},
      {"http://127.0.0.1:9/v1beta", "messages", "http://127.0.0.1:9/v1beta/v1/messages"},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionedURL(c.base, c.suffix), c.url) << c.base;
}

}  // namespace
}  // namespace velmdoc::agentservice
