#include "base/strings.h"

#include <algorithm>
#include <cstdio>

namespace {

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// Writes just the lowest `digits` hex digits and drops higher ones, so the caller picks a width
// that fits the value.
void AppendHex(std::string* out, const char* prefix, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  out->append(prefix);
  for (int d = digits - 1; d >= 0; --d) out->push_back(kHex[(v >> (4 * d)) & 0xF]);
}

// Whatever is not ruled out here counts as printable, unassigned code points included.
bool IsPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

// Needs i < s.size(). *rune is set only on success, so callers must check the length first.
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
    // Each continuation byte adds 6 bits: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 = 0xE9.
    r = (r << 6) | (cc & 0x3F);
  }
  if ((len == 2 && r < 0x80) || (len == 3 && r < 0x800) || (len == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF))
    return 0;
  *rune = r;
  return len;
}

std::string ShellQuote(std::string_view text) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-.,:/@%+=").find(c) != std::string_view::npos;
  };
  // Empty text must take the quoted path, or the shell would see no word at all.
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string out = "'";
  // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = 0;
    size_t len = DecodeRune(s, i, &r);
    if (len == 0) {
      AppendHex(&out, "\\x", static_cast<unsigned char>(s[i]), 2);
      // Advances one byte only, so a valid rune right after a bad byte is still decoded; a cut-off
      // sequence gives one escape per byte.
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
          // Copies the original bytes, so printable non-ASCII text stays readable.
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

std::string_view TrimSpace(std::string_view s) {
  // Leading: decode forwards.
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    size_t len = DecodeRune(s, i, &r);
    // Invalid bytes are not space: they end the trimming and stay in the result.
    if (len == 0 || !IsUnicodeSpace(r)) break;
    i += len;
  }
  s.remove_prefix(i);
  // Trailing: step back over continuation bytes to each rune start.
  while (!s.empty()) {
    // A rune has at most 4 bytes, so at most 3 steps back are needed: for "a" followed by E3 80 80
    // (U+3000), start goes from 3 to 1.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    uint32_t r;
    size_t len = DecodeRune(s, start, &r);
    // The rune must end exactly at the end of the text. For a space followed by a stray 80, start
    // reaches the space, but 0 + 1 is not 2, so nothing is cut.
    if (len == 0 || start + len != s.size() || !IsUnicodeSpace(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::string DefaultString(std::string_view value, std::string_view fallback) {
  // Only the empty value is replaced; one made of blanks is kept.
  return std::string(value.empty() ? fallback : value);
}

std::string TextProblem(std::string_view s, TextShape shape) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t len = DecodeRune(s, i, &r);
    if (len == 0) return "not valid UTF-8 at byte " + std::to_string(i);
    // Tab and newline are refused in one line too, while free text may hold any control character.
    if (shape == TextShape::OneLine && (r < 0x20 || (r >= 0x7f && r <= 0x9f))) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(r));
      return "control character U+" + std::string(hex) + " at byte " + std::to_string(i);
    }
    i += len;
  }
  return "";
}

namespace {

// Edit distance with a swap of two neighbours as one edit ("dosc" is one
// from "docs"); limit + 1 for anything further than `limit`.
size_t EditDistance(std::string_view a, std::string_view b, size_t limit) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  const size_t w = b.size() + 1;
  std::vector<size_t> d((a.size() + 1) * w);
  for (size_t i = 0; i <= a.size(); ++i) d[i * w] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t v = std::min({d[(i - 1) * w + j] + 1, d[i * w + j - 1] + 1,
                           d[(i - 1) * w + j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) v = std::min(v, d[(i - 2) * w + j - 2] + 1);
      d[i * w + j] = v;
    }
  }
  return std::min(d[a.size() * w + b.size()], limit + 1);
}

}  // namespace

std::string DidYouMean(std::string_view word, const std::vector<std::string>& candidates) {
  if (word.size() < 3) return "";  // every short id is a few edits from every other
  const size_t limit = word.size() <= 5 ? 1 : 2;
  const std::string* found = nullptr;
  size_t best = limit + 1;
  bool tied = false;
  for (const auto& c : candidates) {
    const size_t d = EditDistance(word, c, limit);
    if (d == 0 || d > limit) continue;
    if (d < best) {
      best = d;
      found = &c;
      tied = false;
    } else if (d == best) {
      tied = true;
    }
  }
  if (!found || tied) return "";
  return " (did you mean " + *found + "?)";
}
