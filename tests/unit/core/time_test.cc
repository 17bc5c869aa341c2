/*
 * Checks the Time type and its RFC 3339 text form. The zero value formats as year 1 in UTC.
 * Formatting writes the fraction without trailing zeros and the zone as Z or a ±hh:mm offset, and
 * parsing inverts formatting exactly. Malformed text is refused, and Now carries the offset of the
 * local time zone.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmdoc::core {
namespace {

TEST(TimeTest, ZeroTimeFormatsLikeGo) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(TimeTest, FormatTrimsFractionAndWritesOffset) {
  struct Case {
    std::int64_t ns;
    std::int32_t offset;
    std::string want;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1'700'000'000'123'456'789, 0, "2023-11-14T22:13:20.123456789Z"},
      {1'700'000'000'120'000'000, 0, "2023-11-14T22:13:20.12Z"},
      {1'700'000'000'000'000'001, 8 * 3600, "2023-11-15T06:13:20.000000001+08:00"},
      {1'700'000'000'000'000'000, -(8 * 3600), "2023-11-14T14:13:20-08:00"},
      {1'700'000'000'000'000'000, 5 * 3600 + 45 * 60, "2023-11-15T03:58:20+05:45"},
      {-1, 0, "1969-12-31T23:59:59.999999999Z"},
      {951'782'400'000'000'000, 0, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The offset changes only the wall-clock text. For example, 1'700'000'000 s is 22:13:20 UTC,
    // so +08:00 shows 06:13:20 on the next day while UnixNanos stays the same.
    Time t = Time::FromUnixNanos(c.ns, c.offset);
    EXPECT_EQ(FormatRFC3339Nano(t), c.want);
    // Parsing the expected text must give back both the instant and the offset, so a format that
    // lost either would fail here.
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->UnixNanos(), c.ns);
    EXPECT_EQ(back->offset_seconds, c.offset);
  }
}

TEST(TimeTest, ParseRefusesMalformedText) {
  const char* bad[] = {
      "",
      "2023-11-14",
      "2023-11-14T22:13:20",          // no zone
      "2023-13-01T00:00:00Z",         // month
      "2023-02-29T00:00:00Z",         // not a leap year
      "2023-11-14T24:00:00Z",         // hour
      "2023-11-14T22:13:20.Z",        // empty fraction
      "2023-11-14T22:13:20.1234567890Z",
      "2023-11-14T22:13:20+0800",
      "2023-11-14T22:13:20Zjunk",
      "2023-11-14 22:13:20Z",
  };
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    // Each string breaks one rule: a missing zone, a field out of range, an empty or ten-digit
    // fraction, an offset without a colon, trailing text, or a space in place of T.
    EXPECT_FALSE(ParseRFC3339(s));
  }
}

TEST(TimeTest, NowCarriesTheLocalOffset) {
  testing::ScopedEnv tz("TZ", "Asia/Shanghai");
  // tzset makes the C library reread TZ after the environment changes. Without it, the previously
  // loaded zone could still be used.
  tzset();
  Time now = Time::Now();
  EXPECT_EQ(now.offset_seconds, 8 * 3600);
  EXPECT_NE(FormatRFC3339Nano(now).find("+08:00"), std::string::npos);
  // Time() is the zero value in year 1, so any current time compares later.
  EXPECT_LT(Time(), now);
}

}  // namespace
}  // namespace velmdoc::core
