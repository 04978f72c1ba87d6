// The steps that end every change to a run's tasks: readiness of planned
// tasks, the run's aggregate status, and the scheduler's events. Each runs
// inside the caller's transaction.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "db/db.h"
#include "store/records.h"
#include "store/vantry/records.h"

namespace store {

// Moves the run's tasks between "planned" and "ready" as their dependencies
// allow, writing task_ready for each task that became ready.
Status RefreshReadyStates(db::Tx& tx, std::string_view run_id, const Time& now);
// The SQL condition under which the dependency, the task row "dt" whose
// status is the expression `status`, holds its dependents back: it is not
// done, or it is done code work whose result has not landed.
std::string DependencyUnfinishedSql(std::string_view status);
// True when no dependency of the task is unfinished.
Result<bool> DependenciesSatisfied(db::Db& db, std::string_view run_id, std::string_view task_id);
struct WaitedDependency {
  std::string task_id, status;
};
// The task's dependencies that are not finished, in the order they were
// added to the run, with their statuses ("done, no result" and "done, not
// landed" for done code work that holds them back).
Result<std::vector<WaitedDependency>> UnfinishedDependencies(db::Db& db, std::string_view run_id,
                                                             std::string_view task_id);
// True when RefreshReadyStates would change a task of the run; reads only.
Result<bool> ReadinessWouldChange(db::Db& db, std::string_view run_id);
// Re-derives the run's status from its task counts and writes it; a run
// cancelled as a whole keeps "cancelled" whatever its tasks show.
Status UpdateRunAggregateStatus(db::Tx& tx, std::string_view run_id, const Time& now);
// Both of the above, in that order: what every operation that changes
// tasks ends with.
Status RefreshRunStatus(db::Tx& tx, std::string_view run_id, const Time& now);
// For a read: RefreshRunStatus in a transaction of its own, and only when it
// would change a task's readiness or the run's status. A read of a run that
// is up to date writes nothing and does not queue for the write lock.
Status RefreshRunStatusIfStale(db::Db& db, std::string_view run_id, const Time& now);
Result<TaskCounts> CollectTaskCounts(db::Db& db, std::string_view run_id);
std::string DeriveRunStatus(const TaskCounts& counts);

// An event written by the scheduler (source "vantry"); thread and message
// IDs are filled in by callers that have them.
EventInput VantryEvent(std::string_view type, std::string_view run_id, std::string_view task_id,
                       std::string_view summary, std::string payload, const Time& now);

}  // namespace store
