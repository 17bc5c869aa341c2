/*
 * Tests that ParseExternalJSON and ParseExternalOrderedJSON refuse nesting deeper than
 * kMaxJSONDepth by returning a discarded value. Nesting exactly at the limit is accepted, and
 * brackets inside strings do not count. Both parsers get the same cases and must give the same
 * answer.
 */
#include "core/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace velmdoc::core {
namespace {

// Builds depth openers, a 1, then depth closers; for example, Nested(2, "[", "]") is "[[1]]".
std::string Nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += "1";
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(JSONParseTest, RefusesDeepNestingAndKeepsEverythingElse) {
  struct Case {
    const char* name;
    std::string text;
    bool parsed;
  };
  const Case cases[] = {
      {"arrays at the limit", Nested(kMaxJSONDepth, "[", "]"), true},
      {"arrays one past the limit", Nested(kMaxJSONDepth + 1, "[", "]"), false},
      {"objects at the limit", Nested(kMaxJSONDepth, "{\"a\":", "}"), true},
      {"100k deep arrays", Nested(100000, "[", "]"), false},
      {"100k deep objects", Nested(100000, "{\"a\":", "}"), false},
      {"100k deep, never closed", std::string(100000, '['), false},
      {"brackets inside strings do not nest", "[\"" + std::string(2000, '[') + "\"]", true},
      {"an escaped quote does not end the string", R"(["\"[[[[", {"k": [1]}])", true},
      {"not JSON", "{\"a\":", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!ParseExternalJSON(c.text).is_discarded(), c.parsed);
    EXPECT_EQ(!ParseExternalOrderedJSON(c.text).is_discarded(), c.parsed);
  }
}

}  // namespace
}  // namespace velmdoc::core
