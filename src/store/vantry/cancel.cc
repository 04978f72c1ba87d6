// Cancel: one task of a run, or every task of it. Each task's open thread is
// closed with a control message and its leases released, its latest attempt
// is marked cancelled with its workspace abandoned, and the task becomes
// "cancelled"; worktrees stay on disk for cleanup. The run's tasks, attempts
// and threads are read in one statement and the attempt and task rows change
// in one statement each, so a large run costs little more than its events.
#include "store/vantry/cancel.h"

#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"
#include "store/stored_json.h"
#include "store/thread_write.h"
#include "store/vantry/run_status.h"
#include "store/vantry/vantry_store.h"
#include "store/vocabulary.h"

namespace store {
namespace {

// A task with its latest attempt and that attempt's thread, as far as they
// exist.
struct CancelRow {
  Task task;
  // Empty when the task was never dispatched. CancelTasksTx also checks it against
  // latest_attempt_no to catch an attempt row that is missing.
  std::optional<TaskAttempt> attempt;
  std::optional<Thread> thread;
};

// Reads the named task, or the whole run when task_id is empty. The LEFT JOINs let a task that was
// never dispatched through, since it can be cancelled too.
Result<std::vector<CancelRow>> SelectCancelRows(db::Tx& tx, std::string_view run_id, std::string_view task_id) {
  std::string sql = "SELECT " + Qualify("t", kTaskColumns) + ", " + Qualify("a", kAttemptColumns) + ", " +
                    Qualify("th", kThreadColumns) + " FROM tasks t" + LatestAttemptJoin(JoinKind::Left) +
                    " LEFT JOIN threads th ON th.thread_id = a.thread_id"
                    " WHERE t.run_id = ?";
  if (!task_id.empty()) sql += " AND t.task_id = ?";
  sql += " ORDER BY t.created_at ASC";
  TRY_ASSIGN(auto stmt, tx.Prepare(sql), "query tasks to cancel");
  stmt.Bind(1, run_id);
  if (!task_id.empty()) stmt.Bind(2, task_id);
  TRY_ASSIGN(auto rows, stmt.All([](db::Row& r) {
    CancelRow row;
    row.task = ReadTask(r);
    // Tested before ReadAttempt consumes the columns. The attempt is read in either case so that
    // the thread columns come next; the thread below is handled the same way.
    const bool has_attempt = !r.NextIsNull();
    TaskAttempt attempt = ReadAttempt(r);
    if (has_attempt) row.attempt = std::move(attempt);
    const bool has_thread = !r.NextIsNull();
    Thread thread = ReadThread(r);
    if (has_thread) row.thread = std::move(thread);
    return row;
  }),
             "iterate tasks to cancel");
  return rows;
}

}  // namespace

Status CancelThreadTx(db::Tx& tx, const Thread& thread, std::string_view reason, const Time& now,
                      std::string payload_json) {
  Message message;
  message.message_id = NewId("msg");
  message.thread_id = thread.thread_id;
  message.from_agent = "vantry";
  message.to_agent = thread.assigned_to;
  message.kind = "control";
  message.summary = std::string(reason);
  message.body = std::string(reason);
  message.payload_json = std::move(payload_json);
  message.created_at = now;
  // This one call stores the control message, moves the thread to "cancelled" and names the event
  // to log. The thread is passed as a copy, so the caller's object keeps its old status.
  TRY(WriteThreadMessage(tx, thread, std::move(message), {}, "cancelled", "thread_cancelled"));
  TRY(ReleaseThreadLeases(tx, thread.thread_id, now), "release lease on vantry cancel");
  return {};
}

// Works in two passes: the loop closes threads, writes events and collects the tasks, then two
// bulk updates change the attempt and task rows. It neither commits nor refreshes the run's
// status; both are left to the caller, as Cancel does.
Result<std::vector<Task>> CancelTasksTx(db::Tx& tx, std::string_view run_id, std::string_view task_id,
                                        std::string_view reason, const Time& now) {
  TRY_ASSIGN(auto rows, SelectCancelRows(tx, run_id, task_id));
  // Only a named task can be missing. A run without tasks falls through and returns an empty list.
  if (!task_id.empty() && rows.empty())
    return Fail(KindError(ErrorKind::TaskNotFound, std::string(run_id) + "/" + std::string(task_id)));
  JsonMap payload;
  payload.Set("reason", reason);
  const std::string task_payload = payload.Marshal();

  std::vector<Task> cancelled;
  for (auto& row : rows) {
    Task& task = row.task;
    // Cancelling a whole run can be repeated, because tasks already cancelled are skipped without
    // a second event. A named one is an error, so the caller learns that nothing changed.
    if (task.status == "cancelled") {
      if (task_id.empty()) continue;
      return Fail(KindError(ErrorKind::InvalidState, "task " + task.task_id + " is already cancelled"));
    }
    if (task.latest_attempt_no > 0) {
      // The task counts an attempt that has no row. Failing here lets the caller's transaction
      // roll back, including threads closed earlier in the loop.
      if (!row.attempt) {
        return Fail(KindError(ErrorKind::InvalidState, "attempt " + task.run_id + "/" + task.task_id + "/" +
                                                           std::to_string(task.latest_attempt_no) + " not found"));
      }
      // A thread that has already ended gets no control message and keeps its final status.
      if (row.thread && !IsTerminalStatus(row.thread->status)) TRY(CancelThreadTx(tx, *row.thread, reason, now));
    }
    TRY(InsertEvent(tx, VantryEvent("task_cancelled", task.run_id, task.task_id, reason, task_payload, now)));
    task.status = "cancelled";
    task.updated_at = now;
    cancelled.push_back(std::move(task));
  }
  // With nothing collected, the updates below would match no rows.
  if (cancelled.empty()) return cancelled;

  // The latest attempts first (they are found through the tasks' old
  // statuses), then the tasks themselves.
  const std::string at = FormatTime(now);
  // Selects the same tasks as the loop did: it skipped "cancelled" ones, and so does this
  // condition. Both updates share it, so events and changed rows agree.
  std::string scope = " WHERE run_id = ? AND status <> 'cancelled'";
  if (!task_id.empty()) scope += " AND task_id = ?";
  // A "done" attempt with workspace "completed" stays "done" and becomes "abandoned"; a
  // "dispatched" one with workspace "cleaned" becomes "cancelled" and stays "cleaned". A NULL
  // workspace status fails the comparison and also becomes "abandoned", but with no worktree path
  // or branch recorded, ListCleanupCandidates still passes such an attempt over.
  std::string attempts_sql =
      "UPDATE task_attempts SET"
      " status = CASE WHEN status IN ('done', 'failed', 'cancelled') THEN status ELSE 'cancelled' END,"
      " workspace_status = CASE WHEN workspace_status = 'cleaned' THEN 'cleaned' ELSE 'abandoned' END,"
      " updated_at = ?"
      " WHERE (run_id, task_id, attempt_no) IN (SELECT run_id, task_id, latest_attempt_no FROM tasks" +
      scope + ")";
  std::string tasks_sql = "UPDATE tasks SET status = 'cancelled', updated_at = ?" + scope;
  if (task_id.empty()) {
    // Values are bound in the order of the placeholders: the time in SET comes first, then those
    // of the scope.
    TRY(tx.Execute(attempts_sql, at, run_id), "update cancelled attempt");
    TRY(tx.Execute(tasks_sql, at, run_id), "update cancelled task");
  } else {
    TRY(tx.Execute(attempts_sql, at, run_id, task_id), "update cancelled attempt");
    TRY(tx.Execute(tasks_sql, at, run_id, task_id), "update cancelled task");
  }
  return cancelled;
}

Result<CancelResult> VantryStore::Cancel(const CancelControlInput& input) {
  if (IsBlank(input.run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  TRY_ASSIGN(const Time now, db_.Now());
  const std::string task_id(TrimSpace(input.task_id));
  const std::string task_reason = DefaultString(input.reason, "task cancelled");

  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin cancel transaction");
  TRY(SelectRun(db_, input.run_id));
  CancelResult out;
  TRY_ASSIGN(out.cancelled_tasks, CancelTasksTx(tx, input.run_id, task_id, task_reason, now));

  JsonMap payload;
  payload.Set("reason", input.reason).Set("task_id", input.task_id);
  TRY(InsertEvent(tx, VantryEvent("run_cancelled", input.run_id, "", DefaultString(input.reason, "run cancelled"),
                                  payload.Marshal(), now)));
  TRY(UpdateRunAggregateStatus(tx, input.run_id, now));
  if (task_id.empty()) {
    // The whole run: it stays cancelled, whatever its tasks do later.
    TRY(db_.Execute("UPDATE runs SET status = 'cancelled', cancelled_at = ?, updated_at = ? WHERE run_id = ?",
                    FormatTime(now), FormatTime(now), input.run_id),
        "cancel run");
  }
  TRY_ASSIGN(out.run, SelectRun(db_, input.run_id));
  TRY(tx.Commit(), "commit cancel transaction");
  return out;
}

}  // namespace store
