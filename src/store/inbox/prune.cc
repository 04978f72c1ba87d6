// Pruning closed threads that belong to no run: the threads and what hangs
// off them go in one transaction of a few set-based deletes. The threads of
// a run are the scheduler's to prune, with the run.
#include "base/time.h"
#include "store/inbox/inbox_store.h"
#include "store/prune.h"
#include "store/sql_text.h"

namespace store {

Result<PruneCounts> InboxStore::PruneClosedThreads(const PruneThreadsInput& input) {
  TRY_ASSIGN(const Time now, db_.Now());
  const std::string cutoff = FormatTime(PruneCutoff(now, input.older_than));
  // The parameter is the cutoff. A thread whose run id names no run (NULL
  // and empty included) is outside every run.
  static const std::vector<PruneStep> steps = ThreadPruneSteps(
      "SELECT thread_id FROM threads WHERE status IN ('done', 'failed', 'cancelled') AND " +
      TimeBeforeSql("updated_at") + " AND NOT EXISTS (SELECT 1 FROM runs WHERE runs.run_id = threads.run_id)");
  TRY_ASSIGN(auto tx, BeginPrune(db_, input.mode));
  TRY_ASSIGN(auto removed, ApplyPruneSteps(tx, steps, cutoff, input.mode));
  if (RowsOf(removed, "threads") == 0) {
    return Fail(NoMatchingWorkError("no closed thread outside a run was last changed before " + cutoff));
  }
  if (input.mode == PruneMode::Delete) TRY(tx.Commit(), "commit prune transaction");
  return removed;
}

}  // namespace store
