// The time and duration parsers. The first byte picks the parser, the rest is
// its text.
//   ParseTime: a time that parses formats to text that parses back to the
//   same time (and formats the same again); unparsable text is the zero time.
//   FormatTime: any time of the years 0000..9999 with valid nanoseconds,
//   built from the bytes, reads back unchanged.
//   ParseDuration (--older-than): a duration that parses is not negative and
//   its text in seconds parses to the same value; an error is invalid input.
//   ParseFlagInt (--lease-seconds, --timeout-seconds, --limit): a value that
//   parses is the one std::from_chars reads in the base of its prefix, and
//   the same without its underscores.
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/time.h"
#include "cli/frame/execute.h"
#include "cli/frame/flag_parse.h"
#include "cli/frame/inputs.h"
#include "fuzz_check.h"

namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the years the text form has
// four digits for.
constexpr int64_t kFirstSecond = -62167219200;
constexpr int64_t kLastSecond = 253402300799;

void CheckTimeText(std::string_view text) {
  Time t = ParseTime(text);
  if (t.IsZero()) return;
  FUZZ_CHECK(t.nanos >= 0 && t.nanos <= 999'999'999);
  std::string formatted = FormatTime(t);
  Time again = ParseTime(formatted);
  // An offset can carry a time past the four-digit years; such a time has no
  // text form to come back from.
  if (t.seconds < kFirstSecond || t.seconds > kLastSecond) return;
  FUZZ_CHECK(again == t);
  FUZZ_CHECK(FormatTime(again) == formatted);
}

void CheckTimeValue(const uint8_t* data, size_t size) {
  if (size < 12) return;
  uint64_t raw_seconds;
  uint32_t raw_nanos;
  std::memcpy(&raw_seconds, data, 8);
  std::memcpy(&raw_nanos, data + 8, 4);
  const uint64_t span = static_cast<uint64_t>(kLastSecond - kFirstSecond) + 1;
  Time t{kFirstSecond + static_cast<int64_t>(raw_seconds % span), static_cast<int32_t>(raw_nanos % 1'000'000'000)};
  std::string text = FormatTime(t);
  FUZZ_CHECK(ParseTime(text) == t);
}

void CheckDuration(std::string_view text) {
  auto d = cli::ParseDuration("older-than", text);
  if (!d) {
    FUZZ_CHECK(d.error().Is(ErrorKind::InvalidInput));
    FUZZ_CHECK(cli::ExitCodeForError(d.error()) == 30);
    return;
  }
  FUZZ_CHECK(d->count() >= 0);
  // The lease and wait code adds a duration to a time: it must stay far
  // from the end of the seconds' range.
  FUZZ_CHECK(d->count() <= INT64_MAX / 4);
  auto again = cli::ParseDuration("older-than", std::to_string(d->count()) + "s");
  if (d->count() <= 999'999'999) {
    FUZZ_CHECK(again && *again == *d);
  }
  // One group in days is how a long duration is always written.
  if (d->count() % 86400 == 0) {
    auto days = cli::ParseDuration("older-than", std::to_string(d->count() / 86400) + "d");
    FUZZ_CHECK(days && *days == *d);
  }
}

void CheckFlagInt(std::string_view text) {
  int64_t value = 0;
  std::string why;
  if (!cli::ParseFlagInt(text, &value, &why)) {
    FUZZ_CHECK(!why.empty());
    return;
  }
  std::string plain;
  for (char c : text)
    if (c != '_') plain.push_back(c);
  if (plain != text) {
    int64_t again = 0;
    FUZZ_CHECK(cli::ParseFlagInt(plain, &again, &why) && again == value);
  }
  // The digits in their base, read by the standard library: "-0x1f" is
  // -(0x1f), a leading 0 alone means octal.
  std::string_view digits = plain;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() >= 2 && digits[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[1])));
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    digits.remove_prefix(base == 8 && p != 'o' ? 1 : 2);
  }
  std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  int64_t expected = 0;
  auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), expected, base);
  FUZZ_CHECK(ec == std::errc() && end == signed_digits.data() + signed_digits.size());
  FUZZ_CHECK(value == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: CheckTimeText(text); break;
    case 1: CheckTimeValue(data + 1, size - 1); break;
    case 2: CheckDuration(text); break;
    case 3: CheckFlagInt(text); break;
  }
  return 0;
}
