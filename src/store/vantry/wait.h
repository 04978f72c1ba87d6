// The event types that a run's wait watches.
#pragma once

#include <string>
#include <vector>

namespace store {

// The event types a wait watches: trimmed, blanks and repeats dropped, the
// four defaults when nothing remains.
std::vector<std::string> NormalizeWaitEventTypes(const std::vector<std::string>& types);

}  // namespace store
