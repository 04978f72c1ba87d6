/*
 * Turns the text of integer and bool flags into values, or into an error text that quotes the
 * input. ParseFlagInt settles sign and base first, gathers the digits in one pass and leaves the
 * placement of "_" to UnderscoresOK. Both parsers write *out only on success and *error only on
 * failure.
 */
#include "cli/frame/flag_parse.h"

#include <cctype>
#include <limits>

#include "base/json_text.h"
#include "base/strings.h"

namespace cli {
namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// saw holds the kind of the last character: '^' start, '0' digit or base prefix, '_' underscore,
// '!' anything else. An underscore must follow a digit or the prefix and come before a digit:
// 1_000 and 0x_ff pass, while _1, 1__0 and 1_ fail.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

bool ParseFlagInt(std::string_view text, int64_t* out, std::string* error) {
  auto fail = [&](std::string_view why) {
    *error = "strconv.ParseInt: parsing " + Quote(text) + ": " + std::string(why);
    return false;
  };
  std::string_view s = text;
  if (s.empty()) return fail("invalid syntax");
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = Lower(s[1]);
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
  }
  if (prefixed) {
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    // The zero goes but sets the base: 010 is 8, 08 fails on its digit 8, and a lone 0 stays
    // decimal.
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return fail("invalid syntax");
  bool underscores = false;
  uint64_t value = 0;
  bool overflow = false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (Lower(c) >= 'a' && Lower(c) <= 'z') d = Lower(c) - 'a' + 10;
    else return fail("invalid syntax");
    if (d >= base) return fail("invalid syntax");
    // After an overflow the scan goes on without adding, so a bad character further on is still
    // reported as invalid syntax.
    if (!overflow) {
      // Dividing keeps the test itself from overflowing. In base 10 without a minus sign,
      // 922337203685477580 may still take the digit 7 but not 8.
      if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
      else value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (underscores && !UnderscoresOK(text)) return fail("invalid syntax");
  if (overflow) return fail("value out of range");
  *out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

bool ParseFlagBool(std::string_view text, bool* out, std::string* error) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    *out = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    *out = false;
    return true;
  }
  *error = "strconv.ParseBool: parsing " + Quote(text) + ": invalid syntax";
  return false;
}

}  // namespace cli
