// Reconcile: the status of the thread of each task's latest attempt is
// carried back into the task and the attempt, with one task_<status> event
// per change; then readiness and the run's aggregate status are re-derived.
#include "store/vantry/reconcile.h"

#include <map>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "base/time.h"
#include "store/sql_text.h"
#include "store/stored_json.h"
#include "store/vantry/run_status.h"
#include "store/vantry/vantry_store.h"

namespace store {

namespace {

// The table is read from both sides: by thread status to find the task status, and by task status
// to find the workspace status.
struct StatusMapping {
  std::string_view thread_status, task_status, workspace_status;
};

// Thread status -> task and attempt status, and workspace status. A thread
// status missing here leaves its task alone.
constexpr StatusMapping kMappings[] = {
    {"pending", "dispatched", "created"},    {"claimed", "running", "active"}, {"in_progress", "running", "active"},
    {"blocked", "blocked", "active"},        {"done", "done", "completed"},    {"failed", "failed", "completed"},
    {"cancelled", "cancelled", "abandoned"},
};

// The mapping as an SQL CASE over th.status, built from the constant table
// above (never from input), so the candidate query can drop the tasks that
// already show their mapped status.
const std::string& MappedStatusSql() {
  // Built once, on the first call. The text has the form CASE th.status WHEN 'pending' THEN
  // 'dispatched' ... END and has no ELSE, so an unlisted status gives NULL. A query that uses it
  // must name the threads table th.
  static const std::string sql = [] {
    std::string s = "CASE th.status";
    for (const auto& m : kMappings)
      s += " WHEN '" + std::string(m.thread_status) + "' THEN '" + std::string(m.task_status) + "'";
    return s + " END";
  }();
  return sql;
}

}  // namespace

// The same mapping as MappedStatusSql for callers outside SQL; an unlisted status gives an empty
// view where the SQL gives NULL.
std::string_view TaskStatusForThread(std::string_view thread_status) {
  for (const auto& m : kMappings)
    if (m.thread_status == thread_status) return m.task_status;
  return {};
}

namespace {

// Takes the first row with this task status. "running" stands in two rows, which works because
// both say "active"; rows that share a task status must agree on the workspace status.
std::string_view WorkspaceStatusFor(std::string_view task_status) {
  for (const auto& m : kMappings)
    if (m.task_status == task_status) return m.workspace_status;
  return {};
}

// task_status and attempt_status are the values stored before the change and go into the event as
// the previous ones; new_status is what the thread's status maps to.
struct Candidate {
  std::string task_id, task_status;
  int64_t attempt_no = 0;
  std::string attempt_status, thread_id, thread_status, new_status;
  AttemptBranch branch;
};

// The tasks whose latest attempt's thread maps to a status that the task or
// the attempt does not show yet: one join over the run's tasks.
Result<std::vector<Candidate>> SelectChangedCandidates(db::Db& db, std::string_view run_id) {
  // The inner query computes the mapped status so that the outer one can filter on it by name.
  // Either the task or the attempt lagging behind is enough. A thread going from claimed to
  // in_progress maps to "running" both times, so once both rows show that, it yields no candidate
  // and no second event.
  TRY_ASSIGN(
      auto stmt,
      db.Prepare("SELECT task_id, task_status, attempt_no, attempt_status, thread_id, thread_status, mapped,"
                 " worktree_path, branch_name, base_commit, remote FROM ("
                 " SELECT t.task_id, t.status AS task_status, a.attempt_no, a.status AS attempt_status, th.thread_id,"
                 "  th.status AS thread_status, a.worktree_path, a.branch_name, a.base_commit, a.remote, " +
                 MappedStatusSql() +
                 " AS mapped, t.created_at"
                 " FROM tasks t" +
                 LatestAttemptJoin(JoinKind::Inner) +
                 " JOIN threads th ON th.thread_id = a.thread_id"
                 " WHERE t.run_id = ? AND t.latest_attempt_no IS NOT NULL) AS candidates"
                 " WHERE mapped IS NOT NULL AND (task_status <> mapped OR attempt_status <> mapped)"
                 " ORDER BY created_at, task_id"),
      "query reconcile candidates");
  stmt.BindAll(run_id);
  TRY_ASSIGN(auto out, stmt.All([](db::Row& r) {
    // The reads follow the column order of the outer SELECT; a column added there must be read at
    // the same place here.
    Candidate c;
    c.task_id = r.Text();
    c.task_status = r.Text();
    c.attempt_no = r.Int();
    c.attempt_status = r.Text();
    c.thread_id = r.Text();
    c.thread_status = r.Text();
    c.new_status = r.Text();
    c.branch.worktree_path = r.Text();
    c.branch.branch_name = r.Text();
    c.branch.base_commit = r.Text();
    c.branch.remote = r.Text();
    return c;
  }),
             "iterate reconcile candidates");
  return out;
}

// The tasks with the given IDs, in the order of the IDs.
Result<std::vector<Task>> SelectTasksInOrder(db::Db& db, std::string_view run_id,
                                             const std::vector<std::string>& task_ids) {
  std::vector<Task> out;
  if (task_ids.empty()) return out;
  TRY_ASSIGN(auto stmt,
             db.Prepare("SELECT " + std::string(kTaskColumns) + " FROM tasks WHERE run_id = ? AND task_id IN (" +
                        Placeholders(static_cast<int>(task_ids.size())) + ")"),
             "scan task");
  stmt.Bind(1, run_id);
  // Parameter 1 is the run id, so the id at index 0 is bound to parameter 2.
  for (size_t i = 0; i < task_ids.size(); ++i) stmt.Bind(static_cast<int>(i + 2), task_ids[i]);
  std::unordered_map<std::string, Task> by_id;
  TRY(stmt.ForEach([&](db::Row& r) {
    Task t = ReadTask(r);
    by_id.emplace(t.task_id, std::move(t));
  }),
      "scan task");
  // An IN query promises no order, so the rows are collected by id first and then put in the order
  // asked for. An id without a row fails the whole call.
  for (const auto& id : task_ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return Fail(KindError(ErrorKind::TaskNotFound, std::string(run_id) + "/" + id));
    out.push_back(it->second);
  }
  return out;
}

}  // namespace

// Returns a parenthesised subquery that shows the tasks as a reconcile would leave them, without
// writing. The inner table cur takes the status mapped from the latest attempt's thread, or the
// stored one when there is no mapping. Then "planned" and "ready" are worked out anew from the
// dependencies. These are looked up in cur too, so a task whose last dependency's thread has just
// finished already shows as "ready". The run id is its only parameter.
std::string ReconciledTasksTable() {
  constexpr std::string_view kRest =
      "default_to, priority, acceptance_json, latest_attempt_no, created_at, updated_at, code_work, next_to";
  std::string sql = "(WITH cur AS (SELECT t.run_id, t.task_id, t.title, t.summary, COALESCE(";
  sql.append(MappedStatusSql()).append(", t.status) AS status, ").append(Qualify("t", kRest));
  // Left joins keep the tasks that have no attempt yet; an inner join would drop them from the
  // list.
  sql.append(" FROM tasks t").append(LatestAttemptJoin(JoinKind::Left));
  sql.append(
      " LEFT JOIN threads th ON th.thread_id = a.thread_id WHERE t.run_id = ?)"
      " SELECT cur.run_id, cur.task_id, cur.title, cur.summary,"
      " CASE WHEN cur.status IN ('planned', 'ready') THEN CASE WHEN EXISTS (SELECT 1 FROM task_dependencies d"
      "  JOIN cur dt ON dt.task_id = d.depends_on_task_id WHERE d.run_id = cur.run_id AND d.task_id = cur.task_id"
      "  AND ");
  sql.append(DependencyUnfinishedSql("dt.status"));
  sql.append(") THEN 'planned' ELSE 'ready' END ELSE cur.status END AS status, ").append(Qualify("cur", kRest));
  sql.append(" FROM cur)");
  return sql;
}

// Gives readers the up-to-date view without a write transaction; the rows have the usual task
// columns, so ReadTask can read them.
Result<std::vector<Task>> ListReconciledTasks(db::Db& db, std::string_view run_id) {
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT " + std::string(kTaskColumns) + " FROM " + ReconciledTasksTable() +
                          " AS rt ORDER BY created_at ASC, task_id ASC",
                      run_id),
             "query reconciled tasks");
  TRY_ASSIGN(auto tasks, stmt.All(ReadTask), "iterate reconciled tasks");
  return tasks;
}

// Fetches the newest question of a blocked thread. A blocked thread without one is an invalid
// state and not an empty answer, and ReconcileRun passes that error on before it commits.
Result<Message> SelectLatestQuestionMessage(db::Db& db, std::string_view thread_id) {
  TRY_ASSIGN(auto stmt,
             db.Prepare("SELECT " + std::string(kMessageColumns) +
                        " FROM messages WHERE thread_id = ? AND kind = 'question'"
                        " ORDER BY created_at DESC LIMIT 1"),
             "scan message");
  stmt.BindAll(thread_id);
  TRY_ASSIGN(auto found, stmt.One(ReadMessage), "scan message");
  if (!found)
    return Fail(
        KindError(ErrorKind::InvalidState, "blocked thread " + std::string(thread_id) + " has no question message"));
  Message question = std::move(*found);
  // Artifacts are loaded separately and keyed by message id; a question without an entry in that
  // map keeps the list it had.
  TRY_ASSIGN(auto artifacts, LoadArtifactsForMessageIds(db, {question.message_id}));
  if (auto it = artifacts.find(question.message_id); it != artifacts.end()) question.artifacts = it->second;
  return question;
}

namespace {

using ResultKey = std::pair<std::string, int64_t>;  // task id, attempt number

// Only an attempt that turns done and has a branch can have a result commit; for the rest git is
// not asked.
bool HasBranch(const Candidate& c) { return c.new_status == "done" && !c.branch.branch_name.empty(); }

// The result commits of the attempts about to be done, read with git before
// the transaction in one call of the reader; an attempt that turns done
// between this read and the transaction is read inside it.
Result<std::map<ResultKey, std::string>> ReadResults(db::Db& db, std::string_view run_id,
                                                     const VantryStore::ResultReader& read) {
  std::map<ResultKey, std::string> out;
  if (!read) return out;
  TRY_ASSIGN(auto candidates, SelectChangedCandidates(db, run_id));
  std::vector<ResultKey> keys;
  std::vector<AttemptBranch> branches;
  for (const auto& c : candidates) {
    if (!HasBranch(c)) continue;
    // keys and branches grow together, so the reader's result at an index belongs to the key at
    // that index.
    keys.push_back(ResultKey(c.task_id, c.attempt_no));
    branches.push_back(c.branch);
  }
  if (branches.empty()) return out;
  TRY_ASSIGN(auto results, read(branches));
  // Empty results are stored too. ReconcileRun then finds the key and does not ask git a second
  // time inside the transaction.
  for (size_t i = 0; i < keys.size() && i < results.size(); ++i) out[keys[i]] = std::move(results[i]);
  return out;
}

// Done code work whose latest attempt has no result yet: a worker that said
// done before it committed (or pushed) may still deliver, until the task is
// retried or lands.
struct LateCandidate {
  std::string task_id;
  int64_t attempt_no = 0;
  AttemptBranch branch;
};

// Picks tasks already stored as done, unlike SelectChangedCandidates, which finds those about to
// change. COALESCE makes a NULL branch or commit count the same as an empty one.
Result<std::vector<LateCandidate>> SelectLateCandidates(db::Db& db, std::string_view run_id) {
  TRY_ASSIGN(auto stmt,
             db.Prepare("SELECT t.task_id, a.attempt_no, a.worktree_path, a.branch_name, a.base_commit,"
                        " COALESCE(a.remote, '') FROM tasks t" +
                        LatestAttemptJoin(JoinKind::Inner) +
                        " WHERE t.run_id = ? AND t.status = 'done' AND COALESCE(a.branch_name, '') <> ''"
                        " AND COALESCE(a.result_commit, '') = '' ORDER BY t.created_at, t.task_id"),
             "query late results");
  stmt.BindAll(run_id);
  TRY_ASSIGN(auto out, stmt.All([](db::Row& r) {
    LateCandidate c;
    c.task_id = r.Text();
    c.attempt_no = r.Int();
    c.branch.worktree_path = r.Text();
    c.branch.branch_name = r.Text();
    c.branch.base_commit = r.Text();
    c.branch.remote = r.Text();
    return c;
  }),
             "query late results");
  return out;
}

}  // namespace

Result<std::map<std::pair<std::string, int64_t>, std::string>> VantryStore::ReadLateResults(std::string_view run_id) {
  std::map<std::pair<std::string, int64_t>, std::string> out;
  if (!read_result_) return out;
  const auto now = std::chrono::steady_clock::now();
  // Limits how often git is asked, since an attempt that never delivers would otherwise be looked
  // up on each reconcile. The steady clock keeps changes of the system time from stretching or
  // cutting the interval.
  if (last_late_look_ && now - *last_late_look_ < late_look_interval_) return out;
  // Set before the look itself, so a look that fails or finds nothing also uses up the interval.
  last_late_look_ = now;
  TRY_ASSIGN(auto candidates, SelectLateCandidates(db_, run_id));
  if (candidates.empty()) return out;
  std::vector<AttemptBranch> branches;
  for (const auto& c : candidates) branches.push_back(c.branch);
  TRY_ASSIGN(auto results, read_result_(branches));
  // Attempts still without a commit are left out, which keeps them candidates for the next look.
  for (size_t i = 0; i < candidates.size() && i < results.size(); ++i)
    if (!results[i].empty()) out[{candidates[i].task_id, candidates[i].attempt_no}] = std::move(results[i]);
  return out;
}

Result<ReconcileResult> VantryStore::ReconcileRun(std::string_view run_id) {
  if (IsBlank(run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  // Both git reads come before the transaction begins, so the database is not held while git runs.
  TRY_ASSIGN(auto late, ReadLateResults(run_id));
  TRY_ASSIGN(auto results, ReadResults(db_, run_id, read_result_));
  TRY_ASSIGN(Time now, db_.Now());
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin reconcile transaction");
  TRY(SelectRun(db_, run_id));

  // Selected again inside the transaction, because threads may have moved since ReadResults
  // looked. Results read earlier are matched by task id and attempt number, so one read for an
  // older attempt is not given to a newer one.
  TRY_ASSIGN(auto candidates, SelectChangedCandidates(tx, run_id));
  std::vector<std::string> updated_ids;
  if (!candidates.empty()) {
    auto task_update = db_.Prepare("UPDATE tasks SET status = ?, updated_at = ? WHERE run_id = ? AND task_id = ?");
    if (!task_update) return Fail(Wrap("update reconciled task status", task_update.error()));
    // A result commit is written once, when the attempt turns done.
    TRY_ASSIGN(auto attempt_update,
               db_.Prepare("UPDATE task_attempts SET status = ?, workspace_status = ?, updated_at = ?,"
                           " result_commit = COALESCE(NULLIF(?, ''), result_commit)"
                           " WHERE run_id = ? AND task_id = ? AND attempt_no = ?"),
               "update reconciled attempt status");
    std::string at = FormatTime(now);
    for (const auto& c : candidates) {
      // The statement is prepared once for all candidates, so it is reset before each new set of
      // values.
      task_update->Reset();
      task_update->BindAll(c.new_status, at, run_id, c.task_id);
      TRY(task_update->Run(), "update reconciled task status");
      std::string result;
      if (HasBranch(c) && read_result_) {
        auto known = results.find({c.task_id, c.attempt_no});
        if (known != results.end()) {
          result = known->second;
        } else {
          // Reached when the attempt turned done after ReadResults had looked; this is the one git
          // read made inside the transaction.
          TRY_ASSIGN(auto read, read_result_({c.branch}));
          if (!read.empty()) result = std::move(read.front());
        }
      }
      attempt_update.Reset();
      // An empty result turns into NULL in the statement, and COALESCE then keeps the commit
      // already stored.
      attempt_update.BindAll(c.new_status, WorkspaceStatusFor(c.new_status), at, result, run_id, c.task_id,
                             c.attempt_no);
      TRY(attempt_update.Run(), "update reconciled attempt status");

      EventInput event;
      if (c.new_status == "blocked") {
        // The leader sees the worker's question itself, not a status line.
        TRY_ASSIGN(auto question, SelectLatestQuestionMessage(db_, c.thread_id));
        event = VantryEvent("task_blocked", run_id, c.task_id, question.summary, question.payload_json, now);
      } else {
        // Records the statuses from before the update, so the event shows both ends of the change.
        // For a task "api" that finishes, the type is task_done and the summary "api -> done".
        JsonMap payload;
        payload.Set("thread_id", c.thread_id)
            .Set("thread_status", c.thread_status)
            .Set("previous_status", c.task_status)
            .Set("previous_attempt", c.attempt_status);
        if (!result.empty()) payload.Set("result_commit", result);
        event = VantryEvent("task_" + c.new_status, run_id, c.task_id, c.task_id + " -> " + c.new_status,
                            payload.Marshal(), now);
      }
      event.thread_id = c.thread_id;
      TRY(InsertEvent(tx, event));
      updated_ids.push_back(c.task_id);
    }
  }

  if (!late.empty()) {
    // Only while the attempt is still the latest and still without one.
    for (const auto& [key, commit] : late) {
      // The conditions are tested in the same statement that writes: a task retried since the look
      // has a higher latest_attempt_no, and the update then changes no row.
      TRY_ASSIGN(const int64_t changed,
                 tx.Execute("UPDATE task_attempts SET result_commit = ?, updated_at = ?"
                            " WHERE run_id = ? AND task_id = ? AND attempt_no = ? AND COALESCE(result_commit, '') = ''"
                            " AND attempt_no = (SELECT latest_attempt_no FROM tasks t"
                            "  WHERE t.run_id = task_attempts.run_id AND t.task_id = task_attempts.task_id"
                            "  AND t.status = 'done')",
                            commit, FormatTime(now), run_id, key.first, key.second),
                 "record late result");
      // Without a changed row there is nothing to report, so the event is skipped as well.
      if (changed == 0) continue;
      JsonMap payload;
      payload.SetInt("attempt_no", key.second).Set("result_commit", commit).Set("task_id", key.first);
      TRY(InsertEvent(tx, VantryEvent("task_result_recorded", run_id, key.first,
                                      key.first + ": result " + commit.substr(0, 12), payload.Marshal(), now)));
    }
  }
  // Has to follow the status updates above, which it builds on, and precede the reads below, so
  // that the returned run, counts and tasks show the refreshed state.
  TRY(RefreshRunStatus(tx, run_id, now));
  ReconcileResult result;
  TRY_ASSIGN(auto run, SelectRun(db_, run_id));
  result.run = std::move(run);
  TRY_ASSIGN(auto counts, CollectTaskCounts(db_, run_id));
  result.task_counts = std::move(counts);
  TRY_ASSIGN(auto updated, SelectTasksInOrder(tx, run_id, updated_ids));
  result.updated_tasks = std::move(updated);
  // Statuses, results and events become visible together here; an error on the way returns before
  // this point.
  TRY(tx.Commit(), "commit reconcile transaction");
  return result;
}

// Answers without writing, so a caller can tell whether a reconcile is needed. Readiness is asked
// only when no status differs, since one candidate already settles the answer.
Result<bool> VantryStore::ReconcileWouldChange(std::string_view run_id) {
  TRY_ASSIGN(auto candidates, SelectChangedCandidates(db_, run_id));
  if (!candidates.empty()) return true;
  return ReadinessWouldChange(db_, run_id);
}

}  // namespace store
