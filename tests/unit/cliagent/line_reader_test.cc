/*
 * Tests the pieces that read agent output. LineSplitter joins byte chunks into lines, drops a
 * trailing carriage return, and stops for good at the first line longer than its cap. TailBuffer
 * keeps only the last bytes of a stream, and FailureLine picks one line from stderr text to show.
 */
#include "cliagent/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmdoc::cliagent {
namespace {

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::size_t max_line;
  std::vector<std::string> lines;
  bool overflowed;
};

TEST(LineSplitterTest, SplitsChunksIntoLinesUpToTheCap) {
  const std::string at_cap(16, 'a');
  const std::string over_cap(17, 'b');
  // A line of exactly max_line bytes passes. One byte more sets overflowed, and every later line,
  // even a short one, is dropped. The cap is checked as bytes arrive, so Finish never emits an
  // unterminated line that is too long.
  const SplitCase cases[] = {
      {"lines across chunks",
       {"{\"a\":", "1}\n{\"b\"", ":2}\n"},
       64,
       {"{\"a\":1}", "{\"b\":2}"},
       false},
      {"carriage returns and blank lines", {"x\r\n\r\n\ny\n"}, 64, {"x", "", "", "y"}, false},
      {"a last line without newline", {"x\nlast"}, 64, {"x", "last"}, false},
      {"a line exactly at the cap", {at_cap + "\nz\n"}, 16, {at_cap, "z"}, false},
      {"a line past the cap stops everything after it",
       {"ok\n", over_cap.substr(0, 9), over_cap.substr(9) + "\nlater\n"},
       16,
       {"ok"},
       true},
      {"a long line without newline is refused before its end",
       {"ok\n", over_cap},
       16,
       {"ok"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter splitter(c.max_line);
    std::vector<std::string> got;
    auto sink = [&got](std::string_view line) { got.emplace_back(line); };
    for (const auto& chunk : c.chunks) splitter.Feed(chunk, sink);
    splitter.Finish(sink);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(splitter.overflowed(), c.overflowed);
  }
}

TEST(LineSplitterTest, TakesATenMegabyteLineInSmallChunksAndRefusesOneByteMore) {
  // kMaxLineBytes are fed in 64 KiB chunks, then a newline: with extra 0 the whole line arrives,
  // and with extra 1 the sink never runs, so got stays 0.
  for (std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    LineSplitter splitter;
    std::size_t got = 0;
    auto sink = [&got](std::string_view line) { got = line.size(); };
    const std::string chunk(65536, 'x');
    std::size_t left = kMaxLineBytes + extra;
    while (left > 0) {
      std::size_t n = std::min(left, chunk.size());
      splitter.Feed(std::string_view(chunk).substr(0, n), sink);
      left -= n;
    }
    splitter.Feed("\n", sink);
    EXPECT_EQ(got, extra == 0 ? kMaxLineBytes : 0u);
    EXPECT_EQ(splitter.overflowed(), extra != 0);
  }
}

TEST(TailBufferTest, KeepsOnlyTheLastBytes) {
  TailBuffer tail(8);
  tail.Append("0123");
  // Capacity 8: after "0123" and "456789" the ten bytes are cut to the last eight, "23456789".
  tail.Append("456789");
  EXPECT_EQ(tail.text(), "23456789");
  tail.Append("a much longer piece");
  EXPECT_EQ(tail.text(), "er piece");
}

TEST(FailureLineTest, PicksTheErrorLineElseTheLastOne) {
  // An error-looking line wins even when later lines follow; otherwise the last non-blank line is
  // picked, and blank-only input gives empty text.
  const std::pair<const char*, const char*> cases[] = {
      {"Error: Not logged in. Run `codex login`.\n\nStack backtrace:\n   0: <unknown>\n",
       "Error: Not logged in. Run `codex login`."},
      {"warming up\nsomething broke\n\n", "something broke"},
      {"  \n\n", ""},
      {"ERROR failed to connect\nretrying", "ERROR failed to connect"},
  };
  for (const auto& [stderr_text, want] : cases) {
    EXPECT_EQ(FailureLine(stderr_text), want) << stderr_text;
  }
  // Long output is cut to 500 bytes.
  EXPECT_EQ(FailureLine(std::string(2000, 'e')).size(), 500u);
}

}  // namespace
}  // namespace velmdoc::cliagent
