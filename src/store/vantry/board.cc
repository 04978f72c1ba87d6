// Read-only views of a run for people: every task with its latest attempt
// and open lease, the dependency graph, and the list of runs.
#include "base/strings.h"
#include "store/vantry/run_graph.h"
#include "store/vantry/vantry_store.h"

namespace store {

Result<std::vector<TaskBoardRow>> VantryStore::ListTaskBoard(std::string_view run_id) {
  if (IsBlank(run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_, db::TxKind::Deferred), "begin task board transaction");
  TRY(SelectRun(db_, run_id));
  TRY_ASSIGN(auto stmt,
             db_.Query("SELECT " + Qualify("t", kTaskColumns) + ", a.attempt_no IS NOT NULL, " +
                           Qualify("a", kAttemptColumns) +
                           ", l.agent_id IS NOT NULL, l.agent_id, l.expires_at"
                           " FROM tasks t" +
                           LatestAttemptJoin(JoinKind::Left) +
                           " LEFT JOIN leases l ON l.thread_id = a.thread_id AND l.released_at IS NULL"
                           " WHERE t.run_id = ? ORDER BY t.created_at ASC, t.task_id ASC",
                       run_id),
             "query task board");
  TRY_ASSIGN(auto rows, stmt.All([](db::Row& r) {
    TaskBoardRow row;
    row.task = ReadTask(r);
    bool has_attempt = r.Int() != 0;
    TaskAttempt attempt = ReadAttempt(r);
    if (has_attempt) row.attempt = std::move(attempt);
    row.lease_open = r.Int() != 0;
    row.lease_holder = r.Text();
    row.lease_expires_at = r.Timestamp();
    return row;
  }),
             "iterate task board");
  TRY(tx.Commit(), "commit task board transaction");
  return rows;
}

Result<RunGraph> VantryStore::GetRunGraph(std::string_view run_id) {
  if (IsBlank(run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_, db::TxKind::Deferred), "begin run graph transaction");
  RunGraph graph;
  TRY_ASSIGN(graph.run, SelectRun(db_, run_id));
  TRY_ASSIGN(auto tasks, ListTasksForRun(db_, run_id));
  for (auto& t : tasks) graph.tasks.push_back(GraphTask{std::move(t), {}, {}});
  TRY_ASSIGN(auto stmt,
             db_.Query("SELECT task_id, depends_on_task_id FROM task_dependencies WHERE run_id = ?"
                       " ORDER BY task_id, depends_on_task_id",
                       run_id),
             "query dependencies");
  TRY(stmt.ForEach([&](db::Row& r) {
    std::string task_id = r.Text();
    std::string depends_on = r.Text();
    for (auto& t : graph.tasks)
      if (t.task.task_id == task_id) t.depends_on.push_back(depends_on);
  }),
      "iterate dependencies");
  TRY(tx.Commit(), "commit run graph transaction");
  MarkStuckTasks(graph.tasks);
  return graph;
}

Result<std::vector<Run>> VantryStore::ListRuns(int64_t limit) {
  TRY_ASSIGN(
      auto stmt,
      db_.Query("SELECT " + std::string(kRunColumns) + " FROM runs ORDER BY updated_at DESC, run_id LIMIT ?", limit),
      "query runs");
  TRY_ASSIGN(auto runs, stmt.All(ReadRun), "iterate runs");
  return runs;
}

}  // namespace store
