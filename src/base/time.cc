#include "base/time.h"

#include <ctime>
#include <iterator>

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from 1 March here, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For m > 2 the unsigned sum wraps round to m - 3, so March is month 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 gives era 4, yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing: the last day of an era, 146096, becomes 145999, so
  // yoe is 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Rounds down where C++ rounds towards zero: second -1 falls on day -1, at second 86399 of it.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// On failure neither i nor *out changes.
bool ReadDigits(std::string_view s, size_t& i, size_t n, int64_t* out) {
  if (i + n > s.size()) return false;
  int64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  i += n;
  *out = v;
  return true;
}

bool Expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// Needs m in 1..12, as it indexes the table.
unsigned DaysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

Time NowUtc() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

std::string FormatTime(const Time& t) {
  int64_t days = FloorDiv(t.seconds, 86400);
  int64_t secs = t.seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                        static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                        static_cast<long long>(secs % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (t.nanos != 0) {
    char frac[16];
    // The padding keeps leading zeros: 5000000 becomes "005000000", then "005".
    std::snprintf(frac, sizeof frac, "%09d", t.nanos);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

Time ParseTime(std::string_view s) {
  size_t i = 0;
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!ReadDigits(s, i, 4, &y) || !Expect(s, i, '-') || !ReadDigits(s, i, 2, &mo) || !Expect(s, i, '-') ||
      !ReadDigits(s, i, 2, &d) || !Expect(s, i, 'T') || !ReadDigits(s, i, 2, &h) || !Expect(s, i, ':') ||
      !ReadDigits(s, i, 2, &mi) || !Expect(s, i, ':') || !ReadDigits(s, i, 2, &se))
    return Time{};
  // The month test must come before DaysIn. Second 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 || se > 59)
    return Time{};
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first digit counts 100000000 ns. From the tenth on scale is 0, so further digits are
    // read but dropped, without rounding.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) nanos += static_cast<int32_t>((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return Time{};
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int64_t oh, om;
    if (!ReadDigits(s, i, 2, &oh) || !Expect(s, i, ':') || !ReadDigits(s, i, 2, &om) || oh > 23 || om > 59)
      return Time{};
    // Subtracted below: 12:00+02:00 gives 7200 and is stored as 10:00Z.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return Time{};
  }
  if (i != s.size()) return Time{};
  int64_t secs =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  return Time{secs, nanos};
}

std::string FormatDuration(int64_t seconds) {
  if (seconds <= 0) return "0s";
  constexpr struct {
    int64_t size;
    char unit;
  } kUnits[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  for (size_t i = 0; i < std::size(kUnits); ++i) {
    if (seconds < kUnits[i].size) continue;
    std::string out = std::to_string(seconds / kUnits[i].size) + kUnits[i].unit;
    const int64_t rest = seconds % kUnits[i].size;
    if (i + 1 < std::size(kUnits) && rest / kUnits[i + 1].size > 0)
      out += std::to_string(rest / kUnits[i + 1].size) + kUnits[i + 1].unit;
    return out;
  }
  return "0s";
}
