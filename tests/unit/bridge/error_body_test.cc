/*
 * Checks that an error's code comes from the first kind in its chain that carries one, searching
 * depth-first through wraps, %w and joins, and that ErrorBody nests that code with the error's
 * full text under "error". An error with no coded kind anywhere falls back to the code "error".
 */
#include "bridge/error_body.h"

#include <gtest/gtest.h>

#include <string>

#include "core/gofmt.h"

namespace velmdoc::bridge {
namespace {

// kErrPlain has text but no code, so it never decides the code; the two coded kinds let the cases
// tell an outer kind from an inner one.
constexpr core::ErrorKind kErrPlain{"app: plain"};
constexpr core::ErrorKind kErrFirst{"app: first", "first_code"};
constexpr core::ErrorKind kErrSecond{"app: second", "second_code"};

TEST(ErrorBodyTest, CodeIsTheFirstCodedKindDepthFirst) {
  struct Case {
    const char* name;
    core::Error err;
    const char* code;
  };
  const Case cases[] = {
      {"no kind", core::Error("app: text"), "error"},
      {"kind without code", core::Error(kErrPlain), "error"},
      {"coded kind", core::Error(kErrFirst), "first_code"},
      {"coded kind, own text", core::Error(kErrFirst, "app: other text"), "first_code"},
      {"wrapped", core::Error::Wrap("app: outer", core::Error(kErrFirst)), "first_code"},
      {"wrapped by %w", core::Errorf("app: outer: %w", core::Error(kErrSecond)), "second_code"},
      {"outer code wins", core::KindErrorf(kErrSecond, "app: outer: %w", core::Error(kErrFirst)),
       "second_code"},
      {"uncoded outer kind", core::KindErrorf(kErrPlain, "app: outer: %w", core::Error(kErrSecond)),
       "second_code"},
      {"joined: the first one with a code",
       core::Error::Join({core::Error("a"), core::Error(kErrSecond), core::Error(kErrFirst)}),
       "second_code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorCode(c.err), c.code);
    EXPECT_EQ(ErrorBody(c.err),
              nlohmann::json({{"error", {{"code", c.code}, {"message", c.err.text()}}}}));
  }
}

}  // namespace
}  // namespace velmdoc::bridge
