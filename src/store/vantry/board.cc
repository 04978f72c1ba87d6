// Read-only views of a run for people: every task with its latest attempt
// and open lease, the dependency graph, and the list of runs.
#include "store/vantry/board.h"

#include "base/strings.h"
#include <map>

#include "store/vantry/reconcile.h"
#include "store/vantry/run_graph.h"
#include "store/vantry/run_status.h"
#include "store/vantry/vantry_store.h"

namespace store {

Result<std::vector<TaskBoardRow>> SelectTaskBoard(db::Db& db, std::string_view run_id, std::string_view task_id) {
  std::string sql = "SELECT " + Qualify("t", kTaskColumns) + ", a.attempt_no IS NOT NULL, " +
                    Qualify("a", kAttemptColumns) +
                    ", l.agent_id IS NOT NULL, l.agent_id, l.expires_at,"
                    " COALESCE(al.state, ''), COALESCE(al.landed_commit, ''), COALESCE(al.detail, '')"
                    " FROM tasks t" +
                    LatestAttemptJoin(JoinKind::Left) +
                    " LEFT JOIN leases l ON l.thread_id = a.thread_id AND l.released_at IS NULL"
                    " LEFT JOIN attempt_landings al ON al.run_id = a.run_id AND al.task_id = a.task_id"
                    "  AND al.attempt_no = a.attempt_no"
                    " WHERE t.run_id = ?";
  if (!task_id.empty()) sql += " AND t.task_id = ?";
  sql += " ORDER BY t.created_at ASC, t.task_id ASC";
  TRY_ASSIGN(auto stmt, db.Prepare(sql), "query task board");
  stmt.Bind(1, run_id);
  if (!task_id.empty()) stmt.Bind(2, task_id);
  TRY_ASSIGN(auto rows, stmt.All([](db::Row& r) {
    TaskBoardRow row;
    row.task = ReadTask(r);
    bool has_attempt = r.Int() != 0;
    TaskAttempt attempt = ReadAttempt(r);
    if (has_attempt) row.attempt = std::move(attempt);
    row.lease_open = r.Int() != 0;
    row.lease_holder = r.Text();
    row.lease_expires_at = r.Timestamp();
    row.landing.state = r.Text();
    row.landing.landed_commit = r.Text();
    row.landing.detail = r.Text();
    return row;
  }),
             "iterate task board");
  return rows;
}

Result<std::vector<TaskBoardRow>> VantryStore::ListTaskBoard(std::string_view run_id) {
  if (IsBlank(run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_, db::TxKind::Deferred), "begin task board transaction");
  TRY(SelectRun(db_, run_id));
  TRY_ASSIGN(auto rows, SelectTaskBoard(db_, run_id, ""));
  // Each task as its thread stands now.
  TRY_ASSIGN(auto now, ListReconciledTasks(db_, run_id));
  std::map<std::string, std::string, std::less<>> status;
  for (auto& t : now) status[t.task_id] = std::move(t.status);
  for (auto& row : rows)
    if (auto it = status.find(row.task.task_id); it != status.end()) row.task.status = it->second;
  TRY(tx.Commit(), "commit task board transaction");
  return rows;
}

Result<RunGraph> VantryStore::GetRunGraph(std::string_view run_id) {
  if (IsBlank(run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_, db::TxKind::Deferred), "begin run graph transaction");
  TRY_ASSIGN(auto graph, ReadRunGraph(db_, run_id));
  // Each task as its thread stands now, the run's status and the stuck
  // tasks following from that.
  TRY_ASSIGN(auto now, ListReconciledTasks(db_, run_id));
  std::map<std::string, std::string, std::less<>> status;
  TaskCounts counts;
  for (auto& t : now) {
    ++counts[t.status];
    status[t.task_id] = std::move(t.status);
  }
  for (auto& node : graph.tasks)
    if (auto it = status.find(node.task.task_id); it != status.end()) node.task.status = it->second;
  if (!graph.run.cancelled_whole) graph.run.status = DeriveRunStatus(counts);
  MarkStuckTasks(graph.tasks);
  TRY(tx.Commit(), "commit run graph transaction");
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
