// Wall-clock times in UTC and their stored text form: RFC 3339 with "Z", up
// to nine fraction digits, trailing zeros dropped. Unparsable text reads as
// the zero time (0001-01-01T00:00:00Z).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct Time {
  int64_t seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;               // 0..999'999'999

  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  Time AddSeconds(int64_t s) const { return Time{seconds + s, nanos}; }
  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;
};

Time NowUtc();
std::string FormatTime(const Time& t);
Time ParseTime(std::string_view text);

// A length of time in whole seconds for people: "45s", "3m12s", "2h5m",
// "3d4h" (the two largest units, the smaller left out when zero; "0s" for
// nothing or less).
std::string FormatDuration(int64_t seconds);
