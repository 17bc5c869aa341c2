/*
 * Tests Error and its helpers. Wrap prefixes context while keeping the wrapped kinds visible to
 * Is, and Join lists several causes. Errorf, Sprintf and KindErrorf take Go-style verbs, where
 * only %w links an error into the chain. Errno values map to kinds, Quote escapes like Go's
 * strconv.Quote, and Result with TRY/TRY_WRAP propagates failures.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/gofmt.h"
#include "core/result.h"

namespace velmdoc::core {
namespace {

constexpr ErrorKind kErrA{"a failed"};
constexpr ErrorKind kErrB{"b failed"};

TEST(ErrorTest, WrapKeepsKindAndPrefixesContext) {
  Error inner(kErrA);
  Error outer = Error::Wrap("load jobs", Error::Wrap("read", inner));
  EXPECT_EQ(outer.text(), "load jobs: read: a failed");
  EXPECT_TRUE(outer.Is(kErrA));
  EXPECT_FALSE(outer.Is(kErrB));
  // The wrapping error has no kind of its own, yet Is still finds kErrA through the chain.
  EXPECT_EQ(outer.kind(), nullptr);
}

TEST(ErrorTest, JoinListsOneCausePerLineAndFindsEveryKind) {
  Error joined = Error::Join({Error(kErrA), Error::Wrap("ctx", Error(kErrB))});
  // Causes appear one per line in the order given, and Is matches a kind held by any of them.
  EXPECT_EQ(joined.text(), "a failed\nctx: b failed");
  EXPECT_TRUE(joined.Is(kErrA));
  EXPECT_TRUE(joined.Is(kErrB));
}

TEST(ErrorTest, ErrorfWrapsOnlyPercentWArguments) {
  Error a(kErrA);
  Error b(kErrB);
  // %q quotes its argument, %v prints an error's text, and only %w makes Is see the error.
  Error e = Errorf("job %q: %v then %w", "x/y", a, b);
  EXPECT_EQ(e.text(), "job \"x/y\": a failed then b failed");
  EXPECT_FALSE(e.Is(kErrA)) << "%v prints but does not wrap";
  EXPECT_TRUE(e.Is(kErrB));

  Error kinded = KindErrorf(kErrA, "pdftranslator: unknown job status %q", "bogus");
  EXPECT_TRUE(kinded.Is(kErrA));
  EXPECT_EQ(kinded.text(), "pdftranslator: unknown job status \"bogus\"");
}

TEST(ErrorTest, SprintfVerbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {Sprintf("%d items", 42), "42 items"},
      {Sprintf("%d", -7LL), "-7"},
      {Sprintf("%s=%v", "k", true), "k=true"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%s %s", "only"), "only %!s(MISSING)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(ErrorTest, FromErrnoChoosesKindByErrno) {
  Error missing = Error::FromErrno("open", "/nope", ENOENT);
  EXPECT_TRUE(missing.Is(kErrNotExist));
  // The text is the operation, the path, then the errno message; sys_errno is still readable after
  // Wrap.
  EXPECT_EQ(missing.text(), "open /nope: no such file or directory");
  EXPECT_EQ(Error::Wrap("ctx", missing).sys_errno(), ENOENT);
  EXPECT_TRUE(Error::FromErrno("mkdir", "/x", EEXIST).Is(kErrExist));
  EXPECT_TRUE(Error::FromErrno("open", "/x", EACCES).Is(kErrPermission));
  // An errno with no specific mapping falls back to kErrSystem.
  EXPECT_TRUE(Error::FromErrno("read", "/x", EIO).Is(kErrSystem));
}

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("\x00\x07\x1b\x7f", 4), R"("\x00\a\x1b\x7f")"},
      {"中文 ok", "\"中文 ok\""},
      {"\xff\xfe", R"("\xff\xfe")"},                 // invalid UTF-8 bytes
      {"\xe4\xb8", R"("\xe4\xb8")"},                 // truncated sequence
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"a\xe2\x80\xa8" "b", R"("a\u2028b")"},        // line separator
      {"\xe3\x80\x80", R"("\u3000")"},               // ideographic space is not printable
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

Result<int> Half(int v) {
  // Odd values fail with kErrA, so Half(3) yields an error whose text is "odd".
  if (v % 2 != 0) return Fail(Error(kErrA, "odd"));
  return v / 2;
}

Result<int> Quarter(int v) {
  // TRY_WRAP returns early with "first half: " prefixed, while TRY below returns the error
  // unchanged.
  int h = TRY_WRAP(Half(v), "first half");
  return TRY(Half(h));
}

TEST(ResultTest, TryPropagatesAndWrapAddsContext) {
  EXPECT_EQ(Quarter(8).value(), 2);
  auto odd_first = Quarter(3);
  ASSERT_FALSE(odd_first);
  EXPECT_EQ(odd_first.error().text(), "first half: odd");
  EXPECT_TRUE(odd_first.error().Is(kErrA));
  // 6 halves to 3, which passes the first step; Half(3) then fails inside TRY, so no prefix is
  // added.
  auto odd_second = Quarter(6);
  ASSERT_FALSE(odd_second);
  EXPECT_EQ(odd_second.error().text(), "odd");
}

}  // namespace
}  // namespace velmdoc::core
