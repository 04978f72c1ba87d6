// One path segment of a URL of the board's, as the board's pages and the
// notifier's links both write it.
#pragma once

#include <string>
#include <string_view>

namespace report {

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX, and "." and ".." escaped
// too, so an id holding "/", "?", "#" or "javascript:" stays one segment.
std::string UrlSegment(std::string_view text);

}  // namespace report
