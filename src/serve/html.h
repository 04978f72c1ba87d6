// Text from the database as HTML: escaped for the context it lands in, and
// the frame every page shares. Every value that did not come from this
// program's own source goes through Text, or Segment and then Text for a
// URL, and lands only in element content or a double-quoted attribute.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace serve::html {

// For element content and double-quoted attribute values: & < > " ' as
// character references; controls other than tab and newline as spaces, so
// no text can break out of its element or attribute. Invalid UTF-8 is left to
// the browser, which shows U+FFFD for it.
std::string Text(std::string_view text);

// One path segment of a URL: every byte outside A-Z a-z 0-9 - . _ ~ as %XX,
// so an id holding "/", "?", "#" or "javascript:" stays one segment of ours.
std::string Segment(std::string_view text);

// An href to one of our pages: the prefix ("/runs/") and the id as a segment,
// escaped for the attribute.
std::string Link(std::string_view prefix, std::string_view id, std::string_view label, std::string_view css_class = "");

// The whole document: head with our own style and script, a header with
// the way back to the runs, and `body` (already HTML) as the main element.
// `generation` is the database's as the page was read (see ChangeFeed): the
// page's script asks the event stream for what came after it. A page
// without one (an error) does not follow the database.
std::string Page(std::string_view title, std::string_view body, std::optional<uint64_t> generation);

}  // namespace serve::html
