// Times as people read them, beside the stored text: the terminal views and
// the board's pages both show them.
#pragma once

#include <string>

#include "base/time.h"

namespace report {

// "just now", "42s ago", "3m ago", "5h ago", "2d ago", "in 4m"; a date
// (2024-01-31) beyond thirty days; "-" for the zero time.
std::string RelativeTime(const Time& t, const Time& now);

}  // namespace report
