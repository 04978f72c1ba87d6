// The output shared by fetch and list: one tab-separated line per thread,
// or the `threads` list under --json; an empty result is "no matching work".
#pragma once

#include <vector>

#include "cli/frame/command.h"
#include "store/records.h"

namespace cli::inbox {

enum class ThreadLineStyle {
  StatusSubject,          // id, status, subject
  StatusAssigneeSubject,  // id, status, assigned-to, subject
};

Status EmitThreadList(Invocation& inv, const std::vector<store::Thread>& threads, ThreadLineStyle style);

}  // namespace cli::inbox
