// A run's overview as the commands print it and the board serves it: the
// `data` of `run show --json` and `status --json`, and the lease of a task
// and the last result of its verify commands as people read them.
#pragma once

#include <string>

#include "protocol/json_writer.h"
#include "store/vantry/vantry_store.h"

namespace report {

// The lease of a task's attempt at work, as people read it: "-" when no
// attempt is at work, "unclaimed", "expires in 4m", "expired 2m ago".
std::string LeaseText(const store::TaskBoardRow& row, const Time& now);

// The last result of a verify command as people read it: "not run yet",
// "passed on attempt 2", "failed on attempt 1".
std::string VerifyResultText(const store::VerifyCommandState& v);

// {"<status>": <count>, ...} in byte order of the statuses.
std::string TaskCountsJson(const store::TaskCounts& counts);

// The overview with its task list (`status`) or without (`run show`).
enum class OverviewTasks { Omit, Include };
protocol::Data RunOverviewData(const store::RunOverview& overview, OverviewTasks tasks);

}  // namespace report
