/*
 * Builds the board's HTML by joining strings, with Text as the one escape for content and
 * attributes. Link passes an id through Segment and then the joined href through Text. Page
 * escapes its title but takes the body as finished HTML, so whoever builds the body must already
 * have escaped the values in it.
 */
#include "serve/html.h"

#include "report/url_segment.h"

namespace serve::html {

std::string Text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      // Each input character is replaced once and the output is not scanned again, so a given
      // "&amp;" becomes "&amp;amp;" and shows as typed.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\t':
      case '\n': out += c; break;
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and every
      // UTF-8 letter would turn into spaces.
      default: out += (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') ? ' ' : c;
    }
  }
  return out;
}

std::string Segment(std::string_view text) { return report::UrlSegment(text); }

std::string Link(std::string_view prefix, std::string_view id, std::string_view label, std::string_view css_class) {
  std::string out = "<a href=\"" + Text(std::string(prefix) + Segment(id)) + "\"";
  if (!css_class.empty()) out += " class=\"" + Text(css_class) + "\"";
  return out + ">" + Text(label) + "</a>";
}

std::string Page(std::string_view title, std::string_view body, std::optional<uint64_t> generation) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>";
  out += Text(title);
  out +=
      "</title><link rel=\"stylesheet\" href=\"/static/board.css\">"
      "<link rel=\"stylesheet\" href=\"/static/people.css\">"
      "<script src=\"/static/board.js\" defer></script>"
      "<script src=\"/static/people.js\" defer></script></head>\n<body";
  // Tests for presence, not value: a generation of 0 is still written.
  if (generation) out += " data-generation=\"" + std::to_string(*generation) + "\"";
  out += ">"
      "<header><a href=\"/\" class=\"home\">vantry board</a>"
      "<span id=\"live\" class=\"live off\" title=\"updates as the database changes\">offline</span></header>\n"
      "<main>";
  out += body;
  out += "</main>\n</body></html>\n";
  return out;
}

}  // namespace serve::html
