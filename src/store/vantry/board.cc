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

// Turns stored rows into task boards, run graphs and run lists. The two free functions read on the
// caller's connection and open no transaction, so how their results fit with other reads is up to
// the caller. The board and graph methods read inside one deferred transaction, then lay the
// statuses from ListReconciledTasks over the rows they return, in memory. The run lists skip that
// step and give run and task statuses as stored.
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
  // The second placeholder exists only when the task filter was appended, so this condition must
  // stay the same as the one above.
  if (!task_id.empty()) stmt.Bind(2, task_id);
  TRY_ASSIGN(auto rows, stmt.All([](db::Row& r) {
    TaskBoardRow row;
    row.task = ReadTask(r);
    bool has_attempt = r.Int() != 0;
    // ReadAttempt runs even when the flag is 0: columns are consumed in order, and the attempt's
    // must be passed before the lease columns come up. The result is then dropped, leaving the
    // row's attempt unset.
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

// The task id is bound twice: when it is empty the first test holds for each row, so one statement
// serves a whole run or a single task. Rows arrive by position and are appended, which keeps each
// task's commands in order. A NULL last attempt reads as 0.
Result<std::map<std::string, std::vector<VerifyCommandState>>> SelectVerifyStates(db::Db& db, std::string_view run_id,
                                                                                  std::string_view task_id) {
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT task_id, command, last_result, COALESCE(last_attempt_no, 0) FROM task_verify_commands"
                      " WHERE run_id = ? AND (? = '' OR task_id = ?) ORDER BY task_id, position",
                      run_id, task_id, task_id),
             "query verify commands");
  std::map<std::string, std::vector<VerifyCommandState>> out;
  TRY(stmt.ForEach([&](db::Row& r) {
    std::string task = r.Text();
    VerifyCommandState v;
    v.command = r.Text();
    v.last_result = r.Text();
    v.last_attempt_no = r.Int();
    out[std::move(task)].push_back(std::move(v));
  }),
      "query verify commands");
  return out;
}

Result<std::vector<TaskBoardRow>> VantryStore::ListTaskBoard(std::string_view run_id) {
  if (IsBlank(run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  // One transaction spans both reads, so the rows and the statuses laid over them describe the
  // same state.
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_, db::TxKind::Deferred), "begin task board transaction");
  TRY(SelectRun(db_, run_id));
  TRY_ASSIGN(auto rows, SelectTaskBoard(db_, run_id, ""));
  // Each task as its thread stands now.
  TRY_ASSIGN(auto now, ListReconciledTasks(db_, run_id));
  std::map<std::string, std::string, std::less<>> status;
  for (auto& t : now) status[t.task_id] = std::move(t.status);
  // Only the task's status is replaced; attempt, lease and landing stay as stored. A task absent
  // from the map keeps its stored status.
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
    // Counting has to come before the next line moves the status string away. Two done tasks and
    // one running give done 2, running 1.
    ++counts[t.status];
    status[t.task_id] = std::move(t.status);
  }
  for (auto& node : graph.tasks)
    if (auto it = status.find(node.task.task_id); it != status.end()) node.task.status = it->second;
  // A run cancelled as a whole keeps its stored status; otherwise the fresh counts decide it, not
  // the stored column.
  if (!graph.run.cancelled_whole) graph.run.status = DeriveRunStatus(counts);
  // Runs after the overlay so that it works on the same statuses the caller receives.
  MarkStuckTasks(graph.tasks);
  TRY(tx.Commit(), "commit run graph transaction");
  return graph;
}

// A single statement needs no transaction around it. The run id settles the order of runs updated
// at the same time.
Result<std::vector<Run>> VantryStore::ListRuns(int64_t limit) {
  TRY_ASSIGN(
      auto stmt,
      db_.Query("SELECT " + std::string(kRunColumns) + " FROM runs ORDER BY updated_at DESC, run_id LIMIT ?", limit),
      "query runs");
  TRY_ASSIGN(auto runs, stmt.All(ReadRun), "iterate runs");
  return runs;
}

// An empty status lists runs of every status. A run without events takes its own updated_at as
// last activity, so it still has a place in the order.
Result<std::vector<RunSummary>> VantryStore::ListRunSummaries(std::string_view status, int64_t limit) {
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_, db::TxKind::Deferred), "begin run list transaction");
  // The newest event of a run is found through the index on (run_id,
  // event_id); the counts of all listed runs come in one more statement.
  TRY_ASSIGN(auto stmt,
             db_.Query("SELECT " + Qualify("r", kRunColumns) +
                           ", COALESCE((SELECT e.created_at FROM events e WHERE e.run_id = r.run_id"
                           " ORDER BY e.event_id DESC LIMIT 1), r.updated_at) AS last_activity"
                           " FROM runs r WHERE (? = '' OR r.status = ?)"
                           " ORDER BY last_activity DESC, r.run_id LIMIT ?",
                       status, status, limit),
             "query runs");
  TRY_ASSIGN(auto out, stmt.All([](db::Row& r) {
    RunSummary s;
    s.run = ReadRun(r);
    s.last_activity_at = r.Timestamp();
    return s;
  }),
             "iterate runs");
  // Without this check an empty list would produce an IN clause with no placeholders.
  if (!out.empty()) {
    std::map<std::string, size_t, std::less<>> index;
    std::string placeholders;
    for (size_t i = 0; i < out.size(); ++i) {
      // Remembers each run's position in the output; three runs give positions 0 to 2 and the
      // placeholders "?, ?, ?".
      index[out[i].run.run_id] = i;
      placeholders += i ? ", ?" : "?";
    }
    TRY_ASSIGN(auto counts, db_.Prepare("SELECT run_id, status, count(*) FROM tasks WHERE run_id IN (" +
                                        placeholders + ") GROUP BY run_id, status"),
               "query run task counts");
    // Parameters count from 1, so the run at position 0 binds to parameter 1.
    for (size_t i = 0; i < out.size(); ++i) counts.Bind(static_cast<int>(i + 1), out[i].run.run_id);
    TRY(counts.ForEach([&](db::Row& r) {
      std::string run_id = r.Text(), task_status = r.Text();
      // The IN list limits rows to indexed runs. An unknown id would be inserted with position 0
      // and its count credited to the first run. A status no task has gets no entry.
      out[index[run_id]].task_counts[task_status] = r.Int();
    }),
        "query run task counts");
  }
  TRY(tx.Commit(), "commit run list transaction");
  return out;
}

}  // namespace store
