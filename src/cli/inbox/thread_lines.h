// The output shared by fetch and list: one tab-separated line per thread,
// or the `threads` list under --json; an empty result is "no matching work".
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cli/frame/command.h"
#include "store/records.h"

namespace cli::inbox {

enum class ThreadLineStyle {
  StatusSubject,          // id, status, subject
  StatusAssigneeSubject,  // id, status, assigned-to, subject
};

// `count` answers how many threads match without the limit (up to a cap);
// a person at a terminal is told when the list stopped at its limit.
using CountMatches = std::function<Result<int64_t>(int64_t cap)>;
Status EmitThreadList(Invocation& inv, const std::vector<store::Thread>& threads, ThreadLineStyle style,
                      const CountMatches& count);

}  // namespace cli::inbox
