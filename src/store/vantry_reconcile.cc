// Reconcile: the status of the thread of each task's latest attempt is
// carried back into the task and the attempt, with one task_<status> event
// per change; then readiness and the run's aggregate status are re-derived.
#include <unordered_map>

#include "store/stored_json.h"
#include "store/vantry_store.h"
#include "base/strings.h"
#include "base/time.h"
#include "store/primitives.h"

namespace store {

namespace {

// The table is read in two directions: thread status to task status inside the SQL, and task
// status to workspace status in WorkspaceStatusFor. Each row therefore has to make sense both
// ways.
struct StatusMapping {
  std::string_view thread_status, task_status, workspace_status;
};

// Thread status -> task and attempt status, and workspace status. A thread
// status missing here leaves its task alone.
constexpr StatusMapping kMappings[] = {
    {"pending", "dispatched", "created"},  {"claimed", "running", "active"},
    {"in_progress", "running", "active"},  {"blocked", "blocked", "active"},
    {"done", "done", "completed"},         {"failed", "failed", "completed"},
    {"cancelled", "cancelled", "abandoned"},
};

// The mapping as an SQL CASE over th.status, built from the constant table
// above (never from input), so the candidate query can drop the tasks that
// already show their mapped status.
const std::string& MappedStatusSql() {
  // Built once, on the first call. The CASE has no ELSE, so a thread status without a row yields
  // NULL, which the candidate query filters out.
  static const std::string sql = [] {
    std::string s = "CASE th.status";
    for (const auto& m : kMappings)
      s += " WHEN '" + std::string(m.thread_status) + "' THEN '" + std::string(m.task_status) + "'";
    return s + " END";
  }();
  return sql;
}

// Reverse lookup where the first matching row wins. "running" occurs twice, for "claimed" and
// "in_progress", and works because both rows say "active"; a repeated task status with a different
// workspace status would never be reached.
std::string_view WorkspaceStatusFor(std::string_view task_status) {
  for (const auto& m : kMappings)
    if (m.task_status == task_status) return m.workspace_status;
  return {};
}

// One pending change. The task and attempt statuses are those from before the update, kept because
// the event reports them as previous values.
struct Candidate {
  std::string task_id, task_status;
  int64_t attempt_no = 0;
  std::string attempt_status, thread_id, thread_status, new_status;
};

// The tasks whose latest attempt's thread maps to a status that the task or
// the attempt does not show yet: one join over the run's tasks.
Result<std::vector<Candidate>> SelectChangedCandidates(db::Db& tx, std::string_view run_id) {
  // The inner SELECT exists to give the CASE a name that the outer WHERE can test. A lagging
  // attempt is enough to qualify: with thread "in_progress", task "running" and attempt
  // "dispatched", mapped is "running" and the row is returned. The inner joins leave out tasks
  // without an attempt or whose thread row is gone.
  auto stmt = tx.Prepare(
      "SELECT task_id, task_status, attempt_no, attempt_status, thread_id, thread_status, mapped FROM ("
      " SELECT t.task_id, t.status AS task_status, a.attempt_no, a.status AS attempt_status, th.thread_id,"
      "  th.status AS thread_status, " + MappedStatusSql() + " AS mapped, t.created_at"
      " FROM tasks t"
      " JOIN task_attempts a ON a.run_id = t.run_id AND a.task_id = t.task_id AND a.attempt_no = t.latest_attempt_no"
      " JOIN threads th ON th.thread_id = a.thread_id"
      " WHERE t.run_id = ? AND t.latest_attempt_no IS NOT NULL)"
      " WHERE mapped IS NOT NULL AND (task_status <> mapped OR attempt_status <> mapped)"
      " ORDER BY created_at, task_id");
  if (!stmt) return Fail(Wrap("query reconcile candidates", stmt.error()));
  stmt->BindAll(run_id);
  // Columns are read by position, so these reads must follow the order of the SELECT list. All
  // rows are collected before the caller starts updating the same tables.
  TRY_ASSIGN(auto out, stmt->All([](db::Row& r) {
               Candidate c;
               c.task_id = r.Text();
               c.task_status = r.Text();
               c.attempt_no = r.Int();
               c.attempt_status = r.Text();
               c.thread_id = r.Text();
               c.thread_status = r.Text();
               c.new_status = r.Text();
               return c;
             }),
             "iterate reconcile candidates");
  return out;
}

// The tasks with the given IDs, in the order of the IDs.
Result<std::vector<Task>> SelectTasksInOrder(db::Db& tx, std::string_view run_id,
                                             const std::vector<std::string>& task_ids) {
  std::vector<Task> out;
  // The usual case when nothing changed; it also avoids building an IN list with no placeholders.
  if (task_ids.empty()) return out;
  auto stmt = tx.Prepare("SELECT " + std::string(kTaskColumns) + " FROM tasks WHERE run_id = ? AND task_id IN (" +
                         Placeholders(static_cast<int>(task_ids.size())) + ")");
  if (!stmt) return Fail(Wrap("scan task", stmt.error()));
  stmt->Bind(1, run_id);
  // Parameter 1 is the run id, so the first task id binds at 2.
  for (size_t i = 0; i < task_ids.size(); ++i) stmt->Bind(static_cast<int>(i + 2), task_ids[i]);
  // IN promises no row order, so rows are gathered by id and then picked in the order requested.
  std::unordered_map<std::string, Task> by_id;
  TRY(stmt->ForEach([&](db::Row& r) {
        Task t = ReadTask(r);
        by_id.emplace(t.task_id, std::move(t));
      }),
      "scan task");
  for (const auto& id : task_ids) {
    auto it = by_id.find(id);
    // A missing task fails the whole call instead of quietly shortening the list.
    if (it == by_id.end())
      return Fail(KindError(ErrorKind::TaskNotFound, std::string(run_id) + "/" + id));
    out.push_back(it->second);
  }
  return out;
}

}  // namespace

Result<Message> SelectLatestQuestionMessage(db::Db& db, std::string_view thread_id) {
  auto stmt = db.Prepare("SELECT " + std::string(kMessageColumns) +
                         " FROM messages WHERE thread_id = ? AND kind = 'question'"
                         " ORDER BY created_at DESC LIMIT 1");
  if (!stmt) return Fail(Wrap("scan message", stmt.error()));
  stmt->BindAll(thread_id);
  TRY_ASSIGN(auto found, stmt->One(ReadMessage), "scan message");
  // A blocked thread must have a question. Without one, ReconcileRun returns before its commit, so
  // none of that pass's changes are kept.
  if (!found)
    return Fail(KindError(ErrorKind::InvalidState, "blocked thread " + std::string(thread_id) + " has no question message"));
  Message question = std::move(*found);
  auto artifacts = LoadArtifactsForMessageIds(db, {question.message_id});
  if (!artifacts) return Fail(artifacts.error());
  if (auto it = artifacts->find(question.message_id); it != artifacts->end()) question.artifacts = it->second;
  return question;
}

// Repeating the call is harmless: once task and attempt both show the mapped status, they are no
// longer candidates and produce no second event. ReconcileForWait uses updated_tasks to tell
// whether anything changed.
Result<ReconcileResult> VantryStore::ReconcileRun(std::string_view run_id) {
  if (IsBlank(run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  // One timestamp serves every row and event of this pass.
  Time now = NowUtc();
  auto tx = db::Tx::Begin(db_);
  if (!tx) return Fail(Wrap("begin reconcile transaction", tx.error()));
  if (auto run = SelectRun(db_, run_id); !run) return Fail(run.error());

  auto candidates = SelectChangedCandidates(db_, run_id);
  if (!candidates) return Fail(candidates.error());
  std::vector<std::string> updated_ids;
  if (!candidates->empty()) {
    auto task_update =
        db_.Prepare("UPDATE tasks SET status = ?, updated_at = ? WHERE run_id = ? AND task_id = ?");
    if (!task_update) return Fail(Wrap("update reconciled task status", task_update.error()));
    auto attempt_update = db_.Prepare(
        "UPDATE task_attempts SET status = ?, workspace_status = ?, updated_at = ?"
        " WHERE run_id = ? AND task_id = ? AND attempt_no = ?");
    if (!attempt_update) return Fail(Wrap("update reconciled attempt status", attempt_update.error()));
    std::string at = FormatTime(now);
    for (const auto& c : *candidates) {
      // The statements are prepared once and reused, so each must be reset before new values are
      // bound.
      task_update->Reset();
      task_update->BindAll(c.new_status, at, run_id, c.task_id);
      if (auto st = task_update->Run(); !st) return Fail(Wrap("update reconciled task status", st.error()));
      attempt_update->Reset();
      // Keyed by attempt number, so earlier attempts keep their recorded status.
      attempt_update->BindAll(c.new_status, WorkspaceStatusFor(c.new_status), at, run_id, c.task_id, c.attempt_no);
      if (auto st = attempt_update->Run(); !st) return Fail(Wrap("update reconciled attempt status", st.error()));

      EventInput event;
      if (c.new_status == "blocked") {
        // The leader sees the worker's question itself, not a status line.
        auto question = SelectLatestQuestionMessage(db_, c.thread_id);
        if (!question) return Fail(question.error());
        event = VantryEvent("task_blocked", run_id, c.task_id, question->summary, question->payload_json, now);
      } else {
        JsonMap payload;
        // For a task going from "running" to "done", the event is "task_done" and previous_status
        // is "running".
        payload.Set("thread_id", c.thread_id)
            .Set("thread_status", c.thread_status)
            .Set("previous_status", c.task_status)
            .Set("previous_attempt", c.attempt_status);
        event = VantryEvent("task_" + c.new_status, run_id, c.task_id, c.task_id + " -> " + c.new_status,
                            payload.Marshal(), now);
      }
      event.thread_id = c.thread_id;
      if (auto st = InsertEvent(db_, event); !st) return Fail(st.error());
      updated_ids.push_back(c.task_id);
    }
  }

  // Runs even without candidates, and after the updates, so that readiness is derived from the
  // statuses just written.
  if (auto st = RefreshRunStatus(db_, run_id, now); !st) return Fail(st.error());
  ReconcileResult result;
  // Read again because the refresh may have changed the run; the first read only checked that it
  // exists.
  auto run = SelectRun(db_, run_id);
  if (!run) return Fail(run.error());
  result.run = std::move(*run);
  auto counts = CollectTaskCounts(db_, run_id);
  if (!counts) return Fail(counts.error());
  result.task_counts = std::move(*counts);
  // Selected after the refresh and before the commit, so the returned tasks match what is
  // committed.
  auto updated = SelectTasksInOrder(db_, run_id, updated_ids);
  if (!updated) return Fail(updated.error());
  result.updated_tasks = std::move(*updated);
  if (auto st = tx->Commit(); !st) return Fail(Wrap("commit reconcile transaction", st.error()));
  return result;
}

}  // namespace store
