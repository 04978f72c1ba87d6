// Output pieces shared by several vantry commands.
#pragma once

#include <string>

#include "cli/frame/command.h"
#include "report/run_overview.h"
#include "store/vantry/vantry_store.h"
#include "workspace/repo_lock.h"

namespace cli::vantry {

// The overview's pieces that the board shows too live below both.
using report::OverviewTasks;
using report::TaskCountsJson;

// `run show` and `status`: the run's overview, with the task list and its
// text lines when `tasks` says so.
Status EmitRunOverview(Invocation& inv, OverviewTasks tasks);

// The `task`, `attempt`, `thread` and `message` members of commands that
// write into an attempt's thread.
void SetAttemptThreadData(protocol::Data& data, const store::Task& task, const store::TaskAttempt& attempt,
                          const store::Thread& thread, const store::Message& message);

// What a leader's command that changes a run does first, as `wait` does:
// the workers' threads are carried into their tasks (with the results of
// code work that turned done), so the command acts on the run as it is now.
Status ReconcileFirst(store::VantryStore& vs, std::string_view run_id);

// A status line on a terminal for as long as the command waits for another
// vantry command's repository lock.
workspace::LockWaitNotice RepoLockWaitLine(Invocation& inv);

}  // namespace cli::vantry
