/*
 * Converts between Time values and RFC 3339 text and reads the clock. Formatting shifts the
 * instant by its offset, floor-divides it into days and seconds and turns the days into a date.
 * Parsing checks each field by its position, turns the date into days since 1970-01-01 and
 * subtracts the offset.
 */
#include "core/time.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace velmdoc::core {
namespace {

// Howard Hinnant's civil-calendar conversions; valid far beyond the years we need (0001..9999).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March so the leap day ends a year: 1970-01-01 becomes year 1969, doy 306, doe
  // 135080 and era 4, for a result of 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  // Floor division into 400-year eras of 146097 days, so doe stays within 0..146096 for negative
  // input.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds toward negative infinity: FloorDiv(-1, 1000000000) is -1, so a time before 1970 keeps
// nanos non-negative (999999999).
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// False when the text is too short or a byte is not a digit.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::int32_t LocalOffsetAt(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // Falls back to UTC when the instant cannot be converted.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  Time t = FromUnixNanos(ns);
  t.offset_seconds = LocalOffsetAt(t.unix_seconds);
  return t;
}

Time Time::FromUnixNanos(std::int64_t ns, std::int32_t offset_seconds) {
  Time t;
  t.unix_seconds = FloorDiv(ns, 1'000'000'000);
  t.nanos = static_cast<std::int32_t>(ns - t.unix_seconds * 1'000'000'000);
  t.offset_seconds = offset_seconds;
  return t;
}

std::string FormatRFC3339Nano(const Time& t) {
  // The offset is applied before splitting into days, so the date and clock are local: unix 0 with
  // offset -18000 prints 1969-12-31T19:00:00-05:00.
  std::int64_t local = t.unix_seconds + t.offset_seconds;
  std::int64_t days = FloorDiv(local, 86400);
  std::int64_t secs = local - days * 86400;
  Civil c = CivilFromDays(days);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                secs / 3600, secs / 60 % 60, secs % 60);
  if (t.nanos != 0) {
    // Nanos 500000000 trims to '.5'; zero nanos print no fraction.
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // A zero offset, even one parsed from '+00:00', prints as 'Z'.
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Fail(Error(kErrInvalidArgument, "parsing time " + std::string(s) + ": invalid RFC 3339"));
  };
  int year, month, day, hour, minute, second;
  // The length test covers every index read here, because the shortest valid text (date, time and
  // 'Z') is 20 bytes.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return bad();
  }
  // February allows 29 here; the leap test below refuses 1900-02-29 and keeps 2000-02-29.
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDaysIn[month - 1] || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return bad();
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    std::size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    int value;
    // Cannot fail, because the loop above has already counted n digits.
    Digits(s, start, n, value);
    // '.25' gives 25, which is scaled by ten seven times to 250000000 nanos.
    for (std::size_t k = n; k < 9; ++k) value *= 10;
    nanos = value;
  }
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Only an exact ±hh:mm is taken: '+05:30' gives 19800 seconds.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  std::int64_t local = DaysFromCivil(year, static_cast<unsigned>(month),
                                     static_cast<unsigned>(day)) * 86400 +
                       hour * 3600 + minute * 60 + second;
  // The fields are local time, so 15:04:05+07:00 is stored as 08:04:05 UTC.
  t.unix_seconds = local - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

}  // namespace velmdoc::core
