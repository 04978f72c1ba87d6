// The board's one style sheet and one script, compiled into the program so
// the pages fetch nothing from anywhere else.
#pragma once

#include <string_view>

namespace serve {

extern const std::string_view kBoardCss;
// Follows the event stream and, on each change, fetches the page it shows
// again and swaps its main element in: no reload, one request per change
// however many arrive while it is under way.
extern const std::string_view kBoardJs;
// The needs-you list, the cards' reasons, the graph's edge states, copy
// buttons and answer forms (people_assets.cc).
extern const std::string_view kPeopleCss;
extern const std::string_view kPeopleJs;

}  // namespace serve
