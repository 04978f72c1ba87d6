/*
 * Checks JSON text and copies its tokens in a single pass. CompactJson is a state machine:
 * `expect` says what may come next, and `stack` holds the brackets still open. The Scan functions
 * share one contract: they start at s[i], and on success append the token as spelled and leave i
 * just past it. When one returns false, i may be left inside the token, so the caller gives up at
 * once. Nesting is kept in a vector, without recursion.
 */
#include "base/json_text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// JSON allows just these four; the standard isspace would also take a form feed or vertical tab.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Scans a string starting at s[i] == '"'; appends it verbatim.
bool ScanString(std::string_view s, size_t& i, std::string* out) {
  // `start` stays on the opening quote, so the copy includes both quotes.
  size_t start = i++;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      out->append(s.substr(start, i - start));
      return true;
    }
    // Raw control characters are not allowed in a JSON string. `c` is unsigned so that UTF-8 bytes
    // from 0x80 up do not compare as negative and fail here.
    if (c < 0x20) return false;
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      char e = s[i + 1];
      if (e == 'u') {
        // The backslash is at i and the last of the four hex digits at i + 5, which must still lie
        // inside the text.
        if (i + 5 >= s.size()) return false;
        for (size_t k = i + 2; k < i + 6; ++k)
          if (!IsHex(s[k])) return false;
        i += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return false;
      // Stepping over both characters keeps an escaped quote from ending the string.
      i += 2;
      continue;
    }
    ++i;
  }
  return false;
}

// Whether a number token overflows a double (1e400): such text is JSON to the
// grammar, but no decoder here (nor most readers of the output) can hold it.
// Only an exponent or more than 308 digits can get there; underflow (1e-400)
// reads as zero and is kept.
bool OutOfDoubleRange(std::string_view number, bool has_exponent) {
  // A number of 308 digits is below 1e308 and so fits. The size also counts a sign, point and
  // decimals, which at worst sends a small number through strtod needlessly.
  if (!has_exponent && number.size() <= 308) return false;
  // strtod needs a terminating NUL, which a string_view does not promise.
  std::string text(number);
  return std::isinf(std::strtod(text.c_str(), nullptr));
}

bool ScanNumber(std::string_view s, size_t& i, std::string* out) {
  size_t start = i;
  bool has_exponent = false;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  // A leading zero stands alone: of "012" only the 0 is taken, and CompactJson then refuses the 1.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    has_exponent = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (OutOfDoubleRange(s.substr(start, i - start), has_exponent)) return false;
  out->append(s.substr(start, i - start));
  return true;
}

bool ScanLiteral(std::string_view s, size_t& i, std::string* out) {
  for (std::string_view lit : {"true", "false", "null"}) {
    // substr stops at the end of the text, so a cut-off "tru" simply compares unequal.
    if (s.substr(i, lit.size()) == lit) {
      out->append(lit);
      i += lit.size();
      return true;
    }
  }
  return false;
}

}  // namespace

bool CompactJson(std::string_view s, std::string* out) {
  enum class Expect { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose };
  out->clear();
  out->reserve(s.size());
  std::vector<char> stack;
  Expect expect = Expect::Value;
  size_t i = 0;
  while (true) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size()) break;
    char c = s[i];
    switch (expect) {
      // Reached only right after '[', so the top of the stack is that bracket. After a comma the
      // state is Value, which is why "[1,]" fails.
      case Expect::ValueOrClose:
        if (c == ']') {
          stack.pop_back();
          out->push_back(']');
          ++i;
          expect = Expect::CommaOrClose;
          continue;
        }
        [[fallthrough]];
      case Expect::Value:
        if (c == '{' || c == '[') {
          // Tested before the push, so exactly kMaxJsonDepth open brackets pass and one more
          // fails.
          if (static_cast<int>(stack.size()) >= kMaxJsonDepth) return false;
          stack.push_back(c);
          out->push_back(c);
          ++i;
          expect = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
          continue;
        }
        if (c == '"') {
          if (!ScanString(s, i, out)) return false;
        } else if (c == '-' || IsDigit(c)) {
          if (!ScanNumber(s, i, out)) return false;
        } else if (!ScanLiteral(s, i, out)) {
          return false;
        }
        expect = Expect::CommaOrClose;
        continue;
      case Expect::KeyOrClose:
        if (c == '}') {
          stack.pop_back();
          out->push_back('}');
          ++i;
          expect = Expect::CommaOrClose;
          continue;
        }
        [[fallthrough]];
      case Expect::Key:
        if (c != '"' || !ScanString(s, i, out)) return false;
        expect = Expect::Colon;
        continue;
      case Expect::Colon:
        if (c != ':') return false;
        out->push_back(':');
        ++i;
        expect = Expect::Value;
        continue;
      case Expect::CommaOrClose:
        if (stack.empty()) return false;  // trailing text after the value
        if (c == ',') {
          out->push_back(',');
          ++i;
          // The innermost open bracket decides whether a key or a value follows the comma.
          expect = stack.back() == '{' ? Expect::Key : Expect::Value;
          continue;
        }
        if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
          stack.pop_back();
          out->push_back(c);
          ++i;
          // `expect` stays as it is, since the closed container is itself a finished value in its
          // parent.
          continue;
        }
        return false;
    }
  }
  // Blank input ends here still expecting a value, and "[1" ends with a bracket on the stack; both
  // are refused.
  return expect == Expect::CommaOrClose && stack.empty();
}
