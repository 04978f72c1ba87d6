// Creating an attempt: the dispatch step shared by dispatch, retry,
// reassign and rescue, and the settling of its prepared workspace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "db/db.h"
#include "store/records.h"
#include "store/vantry/records.h"
#include "store/vantry/workspace.h"

namespace store {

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
// finalizer with whether that transaction committed.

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
Result<DispatchResult> DispatchTaskTx(db::Tx& tx, const Task& task, std::string_view body,
                                      const PreparedDispatch& prepared, const Time& now);
// The task message's payload. `coord_db`, the absolute path of the database
// the dispatch wrote to, lets a worker started elsewhere name it with --db;
// it is left out when empty (a database without a file).
std::string BuildDispatchPayload(const Task& task, int64_t attempt_no, const DispatchWorkspace& workspace,
                                 std::string_view coord_db);

}  // namespace store
