// A run's overview read in one snapshot, without writing anything, with its
// tasks as the workers' threads stand now.
#include "base/strings.h"
#include "store/vantry/reconcile.h"
#include "store/vantry/run_status.h"
#include "store/vantry/vantry_store.h"

namespace store {

Result<RunOverview> VantryStore::ReadRunOverview(std::string_view run_id) {
  if (IsBlank(run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_, db::TxKind::Deferred), "begin run overview transaction");
  RunOverview overview;
  TRY_ASSIGN(auto run, SelectRun(db_, run_id));
  overview.run = std::move(run);
  // As the workers' threads stand now: what a reconcile would record is
  // shown before any reconcile ran, and nothing is written for it.
  TRY_ASSIGN(auto tasks, ListReconciledTasks(db_, run_id));
  overview.tasks = std::move(tasks);
  for (const auto& t : overview.tasks) ++overview.task_counts[t.status];
  if (!overview.run.cancelled_whole) overview.run.status = DeriveRunStatus(overview.task_counts);
  TRY_ASSIGN(overview.task_paths, ReadRunTaskPaths(db_, run_id));
  TRY(tx.Commit(), "commit run overview transaction");
  return overview;
}

}  // namespace store
