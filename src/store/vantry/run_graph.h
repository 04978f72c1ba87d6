// The dependency graph of a run and the tasks in it that can never start:
// those on a dependency cycle, and those waiting (directly or through other
// stuck tasks) on a task that failed or was cancelled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "store/vantry/records.h"

namespace store {

struct GraphTask {
  Task task;
  std::vector<std::string> depends_on;  // existing tasks of the run, in the order the edges were read
  std::string stuck_reason;             // empty unless the task is stuck
  std::vector<std::string> cycle;       // on a dependency cycle: "a", "b", "a"; else empty
  bool no_result = false;               // done code work whose branch holds no commit beyond its base
  std::string land_state;               // of the latest attempt: "landed", "conflict", "check_failed" or empty
};

// What the people's views show for a task: for done work "done, no result"
// (code work without a result commit), "done, landed", "done, land failed:
// conflict" or "done, land failed: check failed"; else the status itself.
std::string ShownStatus(const Task& task, bool no_result, std::string_view land_state);

struct RunGraph {
  Run run;
  std::vector<GraphTask> tasks;  // creation order
};

// Fills stuck_reason. Only tasks still waiting to start ("planned") are
// stuck: a cycle "on a dependency cycle: a -> b -> a" (each arrow reads
// "depends on"), then "waits on failed task x" / "waits on cancelled task x",
// then "waits on stuck task x".
void MarkStuckTasks(std::vector<GraphTask>& tasks);

// The run with every task, its dependencies and MarkStuckTasks applied, read
// inside the caller's transaction (or as separate statements without one).
Result<RunGraph> ReadRunGraph(db::Db& db, std::string_view run_id);

}  // namespace store
