// Trimming finished history, for both programs: the statements that remove a
// set of threads and everything that hangs off them, run as deletes or, for
// a dry run, as counts over the very same conditions, and the step that
// hands the freed pages back afterwards. Files the rows point to (artifacts,
// worktrees, reports) are never touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/db.h"
#include "protocol/json_writer.h"

namespace store {

// The moment `older_than` before `now`: rows last changed before it are old
// enough to prune. Never before the zero time, which nothing precedes, so
// an age past the start of the calendar selects nothing.
Time PruneCutoff(const Time& now, std::chrono::seconds older_than);

// One table's share of a prune: the rows of `table` that `where` selects.
// `where` has one parameter, the key (a run id, a cutoff), written ?1 where
// it appears more than once, so that one list of steps serves every run or
// cutoff.
struct PruneStep {
  std::string table, where;
};

// How many rows a prune removed from a table, or would remove.
struct TableRows {
  std::string table;
  int64_t rows = 0;
};
using PruneCounts = std::vector<TableRows>;

enum class PruneMode { DryRun, Delete };

// The transaction of a prune: IMMEDIATE when it deletes, a read for a dry
// run, which the caller never commits.
Result<db::Tx> BeginPrune(db::Db& db, PruneMode mode);

// The steps that remove the threads `thread_ids` (a SELECT of thread ids)
// with their artifacts' rows, read cursors, leases, events and messages,
// children first. `more_events`, when given, is a condition for further
// events that go with them (a run's own events); the counts stay exact
// since each event is one row of one step.
std::vector<PruneStep> ThreadPruneSteps(std::string_view thread_ids, std::string_view more_events = "");

// Runs the steps in order inside the caller's transaction, the parameter
// bound to `key`: DELETE, or under PruneMode::DryRun SELECT count(*) with
// the same condition. A step sees only what earlier steps left, and they
// remove children before the rows that select them, so a dry run counts
// what the deletes would remove. One entry per step, in step order.
Result<PruneCounts> ApplyPruneSteps(db::Tx& tx, const std::vector<PruneStep>& steps, std::string_view key,
                                    PruneMode mode);

// Adds `more` to `total` table by table; a table new to `total` goes last.
void AddPruneCounts(PruneCounts& total, const PruneCounts& more);
// The rows of a table in `counts`; 0 for one it does not list.
int64_t RowsOf(const PruneCounts& counts, std::string_view table);

// "runs=1 tasks=3 ...": the tables that had rows, in prune order; "nothing"
// when none had.
std::string PruneCountsText(const PruneCounts& counts);
// {"table": rows, ...} in prune order, every table listed.
void WriteJson(protocol::JsonWriter& w, const PruneCounts& counts);

// After a prune, with no transaction open. Vacuum::Full rewrites the file
// without its free pages (VACUUM); otherwise a database that keeps free
// pages for incremental vacuuming (auto_vacuum=INCREMENTAL) gives them
// back, and any other keeps them for its next rows. The database's
// auto_vacuum mode is never changed. Returns what ran: "vacuum",
// "incremental_vacuum" or "none".
enum class Vacuum { IfIncremental, Full };
Result<std::string> ReclaimSpace(db::Db& db, Vacuum vacuum);

}  // namespace store
