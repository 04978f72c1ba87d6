/*
 * Checks JSON text with a small state machine that copies it without the white space between
 * tokens, and turns arbitrary bytes into quoted text for messages. CompactJson tracks open
 * brackets on a heap-held stack instead of recursing, and hands strings, numbers and literals to
 * scanners that share one convention: on success they append the source bytes unchanged and leave
 * the index just past the token. Quote walks its input with DecodeRune, whose result decides
 * whether bytes are copied, escaped as a code point or escaped as a single stray byte.
 */
#include "store/json_text.h"

#include <cstdint>
#include <vector>

namespace store {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Scans a string starting at s[i] == '"'; appends it verbatim.
bool ScanString(std::string_view s, size_t& i, std::string* out) {
  // The index moves past the opening quote while start stays on it, so the append at the closing
  // quote copies both quotes.
  size_t start = i++;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      out->append(s.substr(start, i - start));
      return true;
    }
    // JSON forbids raw control characters inside strings. Bytes from 0x80 up are copied without a
    // UTF-8 check.
    if (c < 0x20) return false;
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      char e = s[i + 1];
      if (e == 'u') {
        // The four hex digits sit at i + 2 to i + 5, so i + 5 must still be inside the text.
        if (i + 5 >= s.size()) return false;
        for (size_t k = i + 2; k < i + 6; ++k)
          if (!IsHex(s[k])) return false;
        i += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
        return false;
      i += 2;
      continue;
    }
    ++i;
  }
  return false;
}

// Takes the longest number the JSON grammar allows and leaves the rest to the caller. For "01" it
// consumes just the "0"; CompactJson then meets the "1" where a comma or a close is due and
// rejects the text.
bool ScanNumber(std::string_view s, size_t& i, std::string* out) {
  size_t start = i;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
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
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  out->append(s.substr(start, i - start));
  return true;
}

// Matches by prefix only: "nullx" yields "null", and the "x" then fails in CompactJson's next
// state.
bool ScanLiteral(std::string_view s, size_t& i, std::string* out) {
  for (std::string_view lit : {"true", "false", "null"}) {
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
  // Holds the opening bracket of each container still open; the last one decides whether a key or
  // a value follows a comma.
  std::vector<char> stack;
  Expect expect = Expect::Value;
  size_t i = 0;
  while (true) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size()) break;
    char c = s[i];
    switch (expect) {
      // Reached only right after '[', so the stack cannot be empty here. "[]" passes, while "[1,]"
      // fails because a comma leads to Value, which takes no close.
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
          // Checked before the push, so 10000 open containers are accepted and the next one is
          // refused.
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
          expect = stack.back() == '{' ? Expect::Key : Expect::Value;
          continue;
        }
        if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
          stack.pop_back();
          out->push_back(c);
          ++i;
          continue;
        }
        return false;
    }
  }
  // Running out of text is valid only after one complete value. Empty input ends in Value, "[" in
  // ValueOrClose, and "[1" with a bracket still on the stack; each returns false.
  return expect == Expect::CommaOrClose && stack.empty();
}

// Needs i < s.size(), and writes *rune only on success. For C3 A9 the lead byte gives 3, and (3 <<
// 6) | 0x29 makes 0xE9 with length 2.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t len;
  uint32_t r;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    r = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    r = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    r = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  // Each length has a smallest value it may encode: C0 AF would decode to 0x2F, which fits in one
  // byte, so it is refused as overlong.
  if ((len == 2 && r < 0x80) || (len == 3 && r < 0x800) || (len == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF))
    return 0;
  *rune = r;
  return len;
}

namespace {

// Writes the highest digit first and pads with zeros to the given width: 1 with two digits becomes
// "01".
void AppendHex(std::string* out, const char* prefix, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  out->append(prefix);
  for (int d = digits - 1; d >= 0; --d) out->push_back(kHex[(v >> (4 * d)) & 0xF]);
}

bool IsPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = 0;
    size_t len = DecodeRune(s, i, &r);
    if (len == 0) {
      // Only one byte is consumed, so decoding starts afresh at the next byte and a valid sequence
      // after a stray byte survives.
      AppendHex(&out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintableRune(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          AppendHex(&out, "\\x", r, 2);
        } else if (r < 0x10000) {
          AppendHex(&out, "\\u", r, 4);
        } else {
          AppendHex(&out, "\\U", r, 8);
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

}  // namespace store
