/*
 * Turns raw flag values into checked inputs: a message body, the text of a file, a comma list, a
 * duration and a wait time-out. ResolveBodyValue settles where the body comes from and leaves
 * files to ReadTextFile, handing it BodyTooLarge so that inline and file bodies are refused for
 * size in the same words. SplitCommaList and WaitTimeout have no failure path; the other routines
 * report bad values as invalid input.
 */
#include "cli/frame/inputs.h"

#include <algorithm>

#include "base/files.h"
#include "base/strings.h"

namespace cli {

namespace {

Error BodyTooLarge() {
  return InvalidInputError("body is larger than " + std::to_string(kMaxBodyBytes) + " bytes (16 MiB)");
}

}  // namespace

Result<std::string> ResolveBodyValue(std::string_view body, std::string_view body_file) {
  if (!body.empty() && body_file.empty()) {
    if (body.size() > kMaxBodyBytes) return Fail(BodyTooLarge());
    return std::string(body);
  }
  if (!body.empty() && !body_file.empty()) return Fail(InvalidInputError("body and body-file are mutually exclusive"));
  // With neither source given the body is empty and this is no error here.
  if (body_file.empty()) return std::string();
  return ReadTextFile("body-file", body_file, BodyTooLarge());
}

Result<std::string> ReadTextFile(std::string_view flag, std::string_view path, std::optional<Error> too_large) {
  auto text = ReadFile(path, kMaxBodyBytes);
  if (!text) {
    // An InvalidInput error from ReadFile is taken as the size limit being exceeded; other
    // failures are kept as the cause behind "failed to read".
    if (text.error().Is(ErrorKind::InvalidInput)) {
      if (too_large) return Fail(*too_large);
      return Fail(InvalidInputError(std::string(flag) + " is larger than " + std::to_string(kMaxBodyBytes) +
                                    " bytes (16 MiB)"));
    }
    return Fail(InvalidInputError("failed to read " + std::string(flag), text.error()));
  }
  // Text: every output carries it as a JSON string.
  if (std::string problem = TextProblem(*text, TextShape::FreeText); !problem.empty())
    return Fail(InvalidInputError(std::string(flag) + " is " + problem));
  return std::move(*text);
}

std::vector<std::string> SplitCommaList(std::string_view value) {
  std::vector<std::string> out;
  if (IsBlank(value)) return out;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = TrimSpace(value.substr(pos, comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    pos = comma + 1;
  }
  return out;
}

Result<std::chrono::seconds> ParseDuration(std::string_view flag, std::string_view text) {
  auto invalid = [&] {
    return Fail(
        InvalidInputError(std::string(flag) + " must be a duration such as 90s, 10m, 2h or 1h30m, not " + Quote(text)));
  };
  std::string_view rest = TrimSpace(text);
  if (rest.empty()) return invalid();
  // A year of seconds has eight digits: nine per group is room enough. The
  // groups may repeat ("1d1d..."), so the sum is bounded too: at most what one
  // group of days can say, far from the end of the range where a time plus
  // the duration would overflow.
  constexpr size_t kMaxDigits = 9;
  constexpr int64_t kMaxTotal = int64_t{999'999'999} * 86400;
  int64_t total = 0;
  while (!rest.empty()) {
    size_t digits = 0;
    int64_t value = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      // The tenth digit is refused before it is added, leading zeros included, so value stays
      // below 10^9.
      if (digits == kMaxDigits) return invalid();
      value = value * 10 + (rest[digits] - '0');
      ++digits;
    }
    // The second test catches a number without a unit and keeps rest[digits] below in range.
    if (digits == 0 || digits == rest.size()) return invalid();
    switch (rest[digits]) {
      case 's': total += value; break;
      case 'm': total += value * 60; break;
      case 'h': total += value * 3600; break;
      case 'd': total += value * 86400; break;
      default: return invalid();
    }
    if (total > kMaxTotal) return invalid();
    // Drops the digits and their unit: "1h30m" adds 3600, then 1800, and ends at 5400.
    rest.remove_prefix(digits + 1);
  }
  return std::chrono::seconds(total);
}

std::optional<std::chrono::milliseconds> WaitTimeout(int64_t seconds) {
  constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
  if (seconds <= 0) return std::nullopt;
  // The cap comes before the conversion to milliseconds: 3,153,600,000 seconds times 1000 fits in
  // 64 bits, which an arbitrary int64_t of seconds would not.
  return std::chrono::seconds(std::min(seconds, kMaxSeconds));
}

}  // namespace cli
