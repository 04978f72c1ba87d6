// The steps that several scheduler operations (and the council) run inside
// their own transactions. Each takes the connection that carries the
// transaction. Readiness, run status, events and the task-input normalisers
// live in vantry_runs.cc; the dispatch step and its finalizer in
// vantry_dispatch.cc; the question lookup in vantry_reconcile.cc; the wait's
// event types in vantry_wait.cc; answer summaries in vantry_blocked.cc.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/sqlite.h"
#include "store/records.h"
#include "store/vantry_records.h"
#include "store/vantry_workspace.h"

namespace store {

// Moves the run's tasks between "planned" and "ready" as their dependencies
// allow, writing task_ready for each task that became ready.
Status RefreshReadyStates(db::Db& tx, std::string_view run_id, const Time& now);
// True when no dependency of the task is unfinished.
Result<bool> DependenciesSatisfied(db::Db& db, std::string_view run_id, std::string_view task_id);
// True when RefreshReadyStates would change a task of the run; reads only.
Result<bool> ReadinessWouldChange(db::Db& db, std::string_view run_id);
// Re-derives the run's status from its task counts and writes it.
Status UpdateRunAggregateStatus(db::Db& tx, std::string_view run_id, const Time& now);
// Both of the above, in that order: what every operation that changes
// tasks ends with.
Status RefreshRunStatus(db::Db& tx, std::string_view run_id, const Time& now);
Result<TaskCounts> CollectTaskCounts(db::Db& db, std::string_view run_id);
std::string DeriveRunStatus(const TaskCounts& counts);

// An event written by the scheduler (source "vantry"); thread and message
// IDs are filled in by callers that have them.
EventInput VantryEvent(std::string_view type, std::string_view run_id, std::string_view task_id,
                       std::string_view summary, std::string payload, const Time& now);

// Holds the cleanup of a prepared workspace until the dispatch transaction
// has either committed or failed. Finish runs the cleanup exactly once when
// the transaction did not commit; a finalizer that is never finished counts
// as "not committed" when it goes out of scope, so no early return can leak
// a worktree.
// Unknown: the COMMIT failed, yet may have reached the log; the workspace is
// kept as if committed (see CommitRecordedAttempts).
enum class TxOutcome { Committed, RolledBack, Unknown };

class WorkspaceFinalizer {
 public:
  WorkspaceFinalizer() = default;
  WorkspaceFinalizer(const WorkspaceFinalizer&) = delete;
  WorkspaceFinalizer& operator=(const WorkspaceFinalizer&) = delete;
  ~WorkspaceFinalizer() { Finish(TxOutcome::RolledBack); }

  void Arm(std::function<void()> cleanup);
  void Finish(TxOutcome outcome);

 private:
  std::function<void()> cleanup_;
  bool finished_ = false;
};

// Commits the transaction that records attempts with prepared workspaces,
// then settles the workspaces. A COMMIT that fails may still have reached
// the write-ahead log (a sync that failed after the frames were written),
// and the next process to open the database then finds it. So after a
// failed COMMIT the workspaces are removed only when a read shows that
// `new_thread_id`, the first thread the transaction created, does not
// exist; when that read fails too they are kept, and the next dispatch of
// the attempt clears a workspace that was never recorded.
Status CommitRecordedAttempts(db::Db& db, db::Tx tx, std::string_view new_thread_id,
                              const std::function<void(TxOutcome)>& settle, std::string_view context);

struct DispatchResult {
  Task task;
  TaskAttempt attempt;
  Thread thread;
  Message message;
};

// The dispatch step, in two halves so that no transaction is open while the
// workspace preparer runs git. Every operation that creates an attempt (a
// dispatch, a retry, a reassign) follows the same order: read and check the
// task; PrepareDispatch with no transaction open; then one IMMEDIATE
// transaction that reads the task again, checks its status in the
// operation's own terms and calls DispatchTaskTx; finally finish the
// finalizer with whether that transaction committed (vantry_dispatch.cc).

// What PrepareDispatch settled for one new attempt.
struct PreparedDispatch {
  std::string agent;  // the worker the attempt goes to
  int64_t attempt_no = 0;
  DispatchWorkspace workspace;
};

// Outside any transaction: resolves the agent (the trimmed to-agent, else the
// task's default; with neither it fails with invalid input before the
// preparer is called), numbers the attempt after the task's latest, and runs
// the preparer, if any, with the task as read before. Without a preparer the
// workspace records only the trimmed base ref. A preparer's error is
// returned unchanged; once a workspace is prepared `finalizer` holds its
// cleanup.
Result<PreparedDispatch> PrepareDispatch(const Task& task, std::string_view to_agent, std::string_view base_ref,
                                         const DispatchWorkspacePreparer& prepare, WorkspaceFinalizer& finalizer);

// Inside the caller's transaction, with `task` as read there: fails with
// invalid state when the task's latest attempt is no longer the one before
// `prepared.attempt_no` (another process created an attempt meanwhile), else
// writes thread, message, events, attempt and task.
Result<DispatchResult> DispatchTaskTx(db::Db& tx, const Task& task, std::string_view body,
                                      const PreparedDispatch& prepared, const Time& now);
std::string BuildDispatchPayload(const Task& task, int64_t attempt_no, const DispatchWorkspace& workspace);

// Closes a thread from the scheduler's side: a "control" message from
// "vantry" to the thread's agent with the reason as summary and body and
// `payload_json` as payload, the thread "cancelled", its open leases
// released, and a "thread_cancelled" event (vantry_cancel.cc).
Status CancelThreadTx(db::Db& tx, const Thread& thread, std::string_view reason, const Time& now,
                      std::string payload_json = "{}");

// What a new attempt starts from: the previous attempt's base ref, or its
// base commit when it had no ref (vantry_retry.cc).
std::string PreviousBase(const TaskAttempt& previous);
// Marks a previous attempt's workspace abandoned (a cleaned one stays
// cleaned) and, when `status` is given, sets its status too; `step` names a
// failure (vantry_retry.cc).
Status AbandonPreviousAttempt(db::Db& tx, const TaskAttempt& previous, std::optional<std::string_view> status,
                              const Time& now, std::string_view step);
// Cancels the run's tasks (or the one named) that are not cancelled yet, in
// creation order: each open thread of a latest attempt is closed, the latest
// attempts become "cancelled" (unless finished) with workspace "abandoned"
// (unless "cleaned"), the tasks "cancelled", with one "task_cancelled" event
// each. A named task that is already cancelled is refused.
Result<std::vector<Task>> CancelTasksTx(db::Db& tx, std::string_view run_id, std::string_view task_id,
                                        std::string_view reason, const Time& now);

// The newest question message of a thread, with its artifacts;
// "invalid state: blocked thread <id> has no question message" when none.
Result<Message> SelectLatestQuestionMessage(db::Db& db, std::string_view thread_id);

// The event types a wait watches: trimmed, blanks and repeats dropped, the
// four defaults when nothing remains.
std::vector<std::string> NormalizeWaitEventTypes(const std::vector<std::string>& types);
std::string SummarizeAnswer(std::string_view body);

// "low", "normal" (also for blank) or "high", else invalid input.
Result<std::string> NormalizePriority(std::string_view priority);
// NULL for blank text, else the text unchanged.
std::optional<std::string> NullIfEmpty(std::string_view value);

}  // namespace store
