/*
 * Percent-encodes text byte by byte so that it fits in one URL path segment.
 */
#include "report/url_segment.h"

namespace report {

std::string UrlSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += c;
    } else {
      // The high four bits, then the low four, pick the digits: "/" is 0x2F and becomes %2F.
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  // "." and ".." would be read as the path's own steps.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

}  // namespace report
