/*
 * Table-driven checks of the string helpers. TrimSpace strips Unicode white space from both ends
 * but leaves malformed UTF-8 at the edges untouched. TrimASCIISpace strips only ASCII white space,
 * and AsciiLower folds only ASCII letters. WithoutAbsolutePaths cuts each absolute path in a
 * message down to its last element.
 */
#include "core/strings.h"

#include <gtest/gtest.h>

namespace velmdoc::core {
namespace {

TEST(TrimSpaceTest, UnicodeSpacesAndMalformedBytes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xE3\x80\x80x\xE2\x80\x8A", "x"},  // ideographic space, hair space
      {"\xC2\x85"
       "a b\xC2\xA0",
       "a b"},                                 // NEL, no-break space
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},        // a CJK letter is kept
      {"\x80 x \xE3\x80", "\x80 x \xE3\x80"},  // malformed edges stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(TrimASCIISpaceTest, TrimsOnlyASCIIWhiteSpace) {
  EXPECT_EQ(TrimASCIISpace(" \t bilingual\r\n"), "bilingual");
  // A no-break space is two UTF-8 bytes rather than ASCII, so both copies survive.
  EXPECT_EQ(TrimASCIISpace("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
  EXPECT_EQ(TrimASCIISpace(" \v\f"), "");
  EXPECT_EQ(AsciiLower("BiLingual-Ä"), "bilingual-Ä");
}

TEST(StringsTest, AbsolutePathsAreCutToTheirLastElement) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only words that start with / are cut. The path /c/d/ loses its trailing slash and becomes d,
  // and a quoted path keeps its quotes. Relative text such as 1/2 or a/b stays as it is.
  const Case cases[] = {
      {"open /home/u/.velmdoc/jobs/j1/job.json: no such file", "open job.json: no such file"},
      {"rename \"/tmp/a/b.pdf\" failed", "rename \"b.pdf\" failed"},
      {"copy /a/b -> /c/d/", "copy b -> d"},
      {"ratio 1/2 and a/b stay", "ratio 1/2 and a/b stay"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(WithoutAbsolutePaths(c.in), c.out);
  }
}

}  // namespace
}  // namespace velmdoc::core
