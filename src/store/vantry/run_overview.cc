// A run's overview read in one snapshot, without writing anything.
#include "base/strings.h"
#include "store/vantry/run_status.h"
#include "store/vantry/vantry_store.h"

namespace store {

Result<RunOverview> VantryStore::ReadRunOverview(std::string_view run_id) {
  if (IsBlank(run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_, db::TxKind::Deferred), "begin run overview transaction");
  RunOverview overview;
  TRY_ASSIGN(auto run, SelectRun(db_, run_id));
  overview.run = std::move(run);
  TRY_ASSIGN(auto counts, CollectTaskCounts(db_, run_id));
  overview.task_counts = std::move(counts);
  TRY_ASSIGN(auto tasks, ListTasksForRun(db_, run_id));
  overview.tasks = std::move(tasks);
  TRY_ASSIGN(overview.task_paths, ReadRunTaskPaths(db_, run_id));
  TRY(tx.Commit(), "commit run overview transaction");
  return overview;
}

}  // namespace store
