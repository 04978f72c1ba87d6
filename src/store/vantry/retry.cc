// Second attempts: retry gives a failed task a new attempt, reassign hands a
// blocked or failed task to another worker (closing a blocked task's open
// conversation first). The previous attempt row is kept; only its workspace
// status (and, for a blocked reassign, its status) changes.
#include "store/vantry/retry.h"

#include "base/strings.h"
#include "base/time.h"
#include "store/stored_json.h"
#include "store/vantry/cancel.h"
#include "store/vantry/dispatch.h"
#include "store/vantry/run_status.h"
#include "store/vantry/vantry_store.h"
#include "store/vocabulary.h"

namespace store {

// Gives a task another go and replaces its latest attempt in one write transaction. RetryTask and
// ReassignTask share a path: ReadBeforePreparing checks the task in a short read, PrepareDispatch
// readies the workspace with no transaction open, and a second transaction reads and checks
// everything again before DispatchTaskTx, the event and the run status are written. The row read
// by that second look is the one marked abandoned. ReopenTask covers cancelled tasks that never
// had an attempt, so it prepares nothing and needs a single transaction.
std::string PreviousBase(const TaskAttempt& previous) {
  // A ref of only spaces counts as none: base_ref "  " with base_commit "abc" gives "abc".
  std::string_view ref = TrimSpace(previous.base_ref);
  return std::string(ref.empty() ? std::string_view(previous.base_commit) : ref);
}

Status AbandonPreviousAttempt(db::Tx& tx, const TaskAttempt& previous, std::optional<std::string_view> status,
                              const Time& now, std::string_view step) {
  // Whatever else the workspace status was, even empty, it becomes "abandoned".
  const std::string workspace = previous.workspace_status == "cleaned" ? "cleaned" : "abandoned";
  // Without a given status, the status held in `previous` is written back, so `previous` must come
  // from the same transaction or a newer status would be overwritten.
  const std::string new_status(status.value_or(previous.status));
  TRY(tx.Execute("UPDATE task_attempts SET status = ?, workspace_status = ?, updated_at = ?"
                 " WHERE run_id = ? AND task_id = ? AND attempt_no = ?",
                 new_status, workspace, FormatTime(now), previous.run_id, previous.task_id, previous.attempt_no),
      step);
  return {};
}

Result<std::pair<Task, TaskAttempt>> ReadTaskForNewAttempt(db::Tx& tx, std::string_view run_id,
                                                           std::string_view task_id, bool (*allowed)(const Task&),
                                                           std::string_view not_allowed, std::string_view verb) {
  // The run row is dropped; the read matters for its error, which ends the call before the task is
  // looked up.
  TRY(SelectRun(tx, run_id));
  TRY_ASSIGN(auto task, SelectTask(tx, run_id, task_id));
  if (!allowed(task))
    return Fail(KindError(ErrorKind::InvalidState, "task " + task.task_id + " " + std::string(not_allowed)));
  // Zero means the task was never dispatched, so there is no attempt row to read. ReopenTask takes
  // the cancelled tasks of this kind.
  if (task.latest_attempt_no == 0) {
    return Fail(KindError(ErrorKind::InvalidState, "task " + task.task_id + " has no attempt to " + std::string(verb)));
  }
  TRY_ASSIGN(auto previous, SelectAttempt(tx, task.run_id, task.task_id, task.latest_attempt_no));
  return std::pair{std::move(task), std::move(previous)};
}

Result<std::pair<Task, TaskAttempt>> ReadBeforePreparing(db::Db& db, std::string_view run_id, std::string_view task_id,
                                                         bool (*allowed)(const Task&), std::string_view not_allowed,
                                                         std::string_view verb) {
  TRY_ASSIGN(auto read, db::Tx::Begin(db, db::TxKind::Deferred), "begin " + std::string(verb) + " read transaction");
  // Nothing is written, so there is no commit; the transaction goes out of scope on return, before
  // the caller starts preparing a workspace.
  return ReadTaskForNewAttempt(read, run_id, task_id, allowed, not_allowed, verb);
}

EventInput RetriedEvent(const DispatchResult& dispatched, const TaskAttempt& previous, const Time& now) {
  JsonMap payload;
  payload.SetInt("attempt_no", dispatched.attempt.attempt_no)
      .SetInt("previous_attempt_no", previous.attempt_no)
      .Set("previous_thread_id", previous.thread_id)
      .Set("thread_id", dispatched.thread.thread_id);
  EventInput event = VantryEvent("task_retried", dispatched.task.run_id, dispatched.task.task_id,
                                 dispatched.message.summary, payload.Marshal(), now);
  // VantryEvent leaves the thread and message IDs unset; the event belongs to the new
  // conversation, and the old thread appears only in the payload.
  event.thread_id = dispatched.thread.thread_id;
  event.message_id = dispatched.message.message_id;
  return event;
}

namespace {

// Moves the members out of both arguments, so callers do this last, after the commit has
// succeeded.
NewAttemptResult Assemble(DispatchResult dispatched, TaskAttempt previous) {
  return NewAttemptResult{std::move(dispatched.task), std::move(dispatched.attempt), std::move(dispatched.thread),
                          std::move(dispatched.message), std::move(previous)};
}

}  // namespace

bool DoneWithoutResult(const Task& task, const TaskAttempt& latest) {
  // An empty branch name means the attempt was not code work, and such a done task is complete
  // without a commit. Branch "b" with no result commit gives true; branch "b" with commit "abc"
  // gives false.
  return task.status == "done" && !latest.branch_name.empty() && latest.result_commit.empty();
}

namespace {

// A retry takes a failed task, a cancelled one (cancel can be undone), and
// code work that said done without committing anything: each goes back to
// work. Anything else is refused as "not failed".
bool MayRetry(const Task& t) { return t.status == "failed" || t.status == "cancelled" || t.status == "done"; }

// MayRetry sees only the task and so lets every done one through; telling whether a result exists
// takes the attempt too. This must therefore follow each read that used MayRetry, and it words its
// refusal the same way.
Status CheckRetryable(const Task& task, const TaskAttempt& previous) {
  if (task.status == "done" && !DoneWithoutResult(task, previous))
    return Fail(KindError(ErrorKind::InvalidState, "task " + task.task_id + " is not failed"));
  return {};
}

// The worker of the new attempt when the leader names none: a failed task
// goes to its default agent; work sent back for want of a result goes to
// the worker who did it, and a cancelled task to its default agent or else
// that worker.
std::string RetryAgent(const Task& task, const TaskAttempt& previous, std::string_view to_agent) {
  std::string agent(TrimSpace(to_agent));
  if (agent.empty()) agent = task.next_to;
  // For a failed task the name may still be empty here, which leaves the choice of agent to
  // PrepareDispatch.
  if (!agent.empty() || task.status == "failed") return agent;
  // With `agent` empty and a previous worker "b", a done task gives "b". A cancelled one gives "b"
  // only if default_to is empty; otherwise the empty name is returned.
  if (task.status == "done" || task.default_to.empty()) return previous.assigned_to;
  return agent;
}

}  // namespace

// Must run before UpdateRunAggregateStatus, which skips any run whose cancelled_at is set and
// would leave the old status standing. The status itself is not touched here. A run that was not
// cancelled as a whole matches no row, so its updated_at stays as it was.
Status ReopenCancelledRun(db::Tx& tx, std::string_view run_id, const Time& now) {
  TRY(tx.Execute("UPDATE runs SET cancelled_at = NULL, updated_at = ? WHERE run_id = ? AND cancelled_at IS NOT NULL",
                 FormatTime(now), run_id),
      "reopen cancelled run");
  return {};
}

Result<NewAttemptResult> VantryStore::RetryTask(const RetryInput& input) {
  if (IsBlank(input.run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  if (IsBlank(input.task_id)) return Fail(KindError(ErrorKind::InvalidInput, "task id is required"));
  TRY_ASSIGN(const Time now, db_.Now());

  // The new workspace is prepared with no transaction open (git may take
  // seconds); the finalizer outlives the transaction, see DispatchTask.
  WorkspaceFinalizer finalizer;
  TRY_ASSIGN(auto before, ReadBeforePreparing(db_, input.run_id, input.task_id, MayRetry, "is not failed", "retry"));
  // Refuses finished work before any workspace is prepared for it.
  TRY(CheckRetryable(before.first, before.second));
  TRY_ASSIGN(auto prepared, PrepareDispatch(before.first, RetryAgent(before.first, before.second, input.to_agent),
                                            PreviousBase(before.second), input.prepare_workspace, finalizer));

  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin retry transaction");
  // The task may have moved on while the workspace was being prepared, so both checks are repeated
  // on rows read inside the writing transaction.
  TRY_ASSIGN(auto read, ReadTaskForNewAttempt(tx, input.run_id, input.task_id, MayRetry, "is not failed", "retry"));
  auto& [task, previous] = read;
  TRY(CheckRetryable(task, previous));
  if (task.status == "cancelled") TRY(ReopenCancelledRun(tx, task.run_id, now));
  TRY_ASSIGN(auto dispatched, DispatchTaskTx(tx, task, input.body, prepared, now));
  // No status is passed, so the old attempt keeps its own, such as "failed".
  TRY(AbandonPreviousAttempt(tx, previous, std::nullopt, now, "mark previous retry attempt abandoned"));
  TRY(InsertEvent(tx, RetriedEvent(dispatched, previous, now)));
  // This call derives only the run's status; unlike RefreshRunStatus in ReopenTask, it does not
  // look at the readiness of planned tasks.
  TRY(UpdateRunAggregateStatus(tx, task.run_id, now));
  // The transaction is moved in and cannot be used afterwards; the callback tells the finalizer
  // how it ended.
  TRY(CommitRecordedAttempts(
      db_, std::move(tx), dispatched.thread.thread_id, [&](TxOutcome o) { finalizer.Finish(o); },
      "commit retry transaction"));
  return Assemble(std::move(dispatched), std::move(previous));
}

Result<Task> VantryStore::ReopenTask(std::string_view run_id, std::string_view task_id) {
  if (IsBlank(run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  if (IsBlank(task_id)) return Fail(KindError(ErrorKind::InvalidInput, "task id is required"));
  TRY_ASSIGN(const Time now, db_.Now());
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin reopen transaction");
  TRY(SelectRun(tx, run_id));
  TRY_ASSIGN(auto task, SelectTask(tx, run_id, task_id));
  if (task.status != "cancelled")
    return Fail(KindError(ErrorKind::InvalidState, "task " + task.task_id + " is not cancelled"));
  // Splits the cancelled tasks in two: those with an attempt belong to RetryTask, which needs one
  // to start from.
  if (task.latest_attempt_no != 0)
    return Fail(KindError(ErrorKind::InvalidState, "task " + task.task_id + " has an attempt to retry"));
  TRY(ReopenCancelledRun(tx, run_id, now));
  // Planned, and ready at once when its dependencies allow.
  TRY(tx.Execute("UPDATE tasks SET status = 'planned', updated_at = ? WHERE run_id = ? AND task_id = ?",
                 FormatTime(now), run_id, task_id),
      "reopen task");
  JsonMap payload;
  payload.Set("task_id", task.task_id);
  // Written before the refresh, so that "task_reopened" comes ahead of a "task_ready" the refresh
  // may add.
  TRY(InsertEvent(tx, VantryEvent("task_reopened", run_id, task.task_id, task.title, payload.Marshal(), now)));
  TRY(RefreshRunStatus(tx, run_id, now));
  // The refresh may have turned "planned" into "ready", so the row is read again for the caller.
  TRY_ASSIGN(task, SelectTask(tx, run_id, task_id));
  TRY(tx.Commit(), "commit reopen transaction");
  return task;
}

Result<NewAttemptResult> VantryStore::ReassignTask(const ReassignInput& input) {
  if (IsBlank(input.run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  if (IsBlank(input.task_id)) return Fail(KindError(ErrorKind::InvalidInput, "task id is required"));
  if (IsBlank(input.to_agent)) return Fail(KindError(ErrorKind::InvalidInput, "destination agent is required"));
  // Captures nothing, so that it converts to the plain function pointer both reads take.
  auto stuck = [](const Task& t) { return t.status == "blocked" || t.status == "failed"; };
  WorkspaceFinalizer finalizer;
  TRY_ASSIGN(auto before,
             ReadBeforePreparing(db_, input.run_id, input.task_id, stuck, "is not blocked or failed", "reassign"));
  TRY_ASSIGN(auto prepared, PrepareDispatch(before.first, input.to_agent, PreviousBase(before.second),
                                            input.prepare_workspace, finalizer));

  // Read after the preparation, so the time that took does not make the recorded stamps older.
  TRY_ASSIGN(const Time now, db_.Now());
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin reassign transaction");
  TRY_ASSIGN(auto read,
             ReadTaskForNewAttempt(tx, input.run_id, input.task_id, stuck, "is not blocked or failed", "reassign"));
  auto& [task, previous] = read;

  // A blocked task without a thread has no conversation to close; it takes the other branch and
  // its attempt keeps its status.
  if (task.status == "blocked" && !previous.thread_id.empty()) {
    auto thread = SelectThread(db_, previous.thread_id);
    // A thread that is not found leaves nothing to cancel and does not stop the reassign; any
    // other read error does.
    if (!thread && !thread.error().Is(ErrorKind::ThreadNotFound)) return Fail(thread.error());
    if (thread && !IsTerminalStatus(thread->status))
      TRY(CancelThreadTx(tx, *thread, DefaultString(input.reason, "task reassigned"), now));
    // The status is set even when the thread was gone or already terminal, so the replaced attempt
    // no longer reads as blocked.
    TRY(AbandonPreviousAttempt(tx, previous, "cancelled", now, "mark previous blocked attempt abandoned"));
  } else {
    TRY(AbandonPreviousAttempt(tx, previous, std::nullopt, now, "mark previous attempt abandoned"));
  }

  // The reason doubles as the body of the new dispatch.
  TRY_ASSIGN(auto dispatched, DispatchTaskTx(tx, task, input.reason, prepared, now));
  JsonMap payload;
  payload.SetInt("attempt_no", dispatched.attempt.attempt_no)
      .Set("from_agent", previous.assigned_to)
      .SetInt("previous_attempt_no", previous.attempt_no)
      .Set("previous_thread_id", previous.thread_id)
      .Set("thread_id", dispatched.thread.thread_id)
      .Set("to_agent", dispatched.attempt.assigned_to);
  // A given reason becomes the summary; an empty one falls back to the new message's summary, not
  // to the "task reassigned" text used for the closed thread.
  EventInput event =
      VantryEvent("task_reassigned", task.run_id, task.task_id,
                  input.reason.empty() ? dispatched.message.summary : input.reason, payload.Marshal(), now);
  event.thread_id = dispatched.thread.thread_id;
  event.message_id = dispatched.message.message_id;
  TRY(InsertEvent(tx, event));
  TRY(UpdateRunAggregateStatus(tx, task.run_id, now));
  TRY(CommitRecordedAttempts(
      db_, std::move(tx), dispatched.thread.thread_id, [&](TxOutcome o) { finalizer.Finish(o); },
      "commit reassign transaction"));
  return Assemble(std::move(dispatched), std::move(previous));
}

}  // namespace store
