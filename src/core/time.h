// Wall-clock time with nanoseconds and a zone offset; RFC 3339 text like Go's RFC3339Nano.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmdoc::core {

struct Time {
  std::int64_t unix_seconds = kZeroUnixSeconds;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;                        // 0..999,999,999
  std::int32_t offset_seconds = 0;               // zone offset east of UTC

  // 0001-01-01T00:00:00Z, Go's zero time.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  static Time Now();  // local offset
  static Time FromUnixNanos(std::int64_t ns, std::int32_t offset_seconds = 0);
  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  std::int64_t UnixNanos() const { return unix_seconds * 1'000'000'000 + nanos; }

  // Same instant, regardless of offset.
  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// "2006-01-02T15:04:05.999999999Z07:00": trailing zeros of the fraction trimmed, "Z" for UTC.
std::string FormatRFC3339Nano(const Time& t);
// Accepts RFC 3339 with an optional fraction of 1..9 digits and "Z" or ±hh:mm.
Result<Time> ParseRFC3339(std::string_view text);

// Local offset (seconds east of UTC) in force at the given instant.
std::int32_t LocalOffsetAt(std::int64_t unix_seconds);

}  // namespace velmdoc::core
