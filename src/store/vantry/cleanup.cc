// Cleanup bookkeeping: which attempts' worktrees may be removed, and marking
// them "cleaned" once they are, with one event per attempt however many
// cleanups removed it at once. Removal itself runs between the two, outside
// any transaction (workspace/attempt_workspace.h).
#include "base/strings.h"
#include "base/time.h"
#include "store/stored_json.h"
#include "store/vantry/run_status.h"
#include "store/vantry/vantry_store.h"

namespace store {

// Selects the attempts whose workspaces a cleanup may deal with and later records which ones are
// gone. The listing checks its filters, builds one query from them and returns attempt rows; the
// caller passes the removed ones back to be marked in a single transaction. Because time passes
// between the two calls, the marking step reads each attempt again instead of relying on the
// listed copy's status.
Result<std::vector<TaskAttempt>> VantryStore::ListCleanupCandidates(const CleanupInput& input) {
  if (IsBlank(input.run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  const std::string task_id(TrimSpace(input.task_id));
  if (input.attempt_no < 0) return Fail(KindError(ErrorKind::InvalidInput, "attempt must be a positive number"));
  // Attempt numbers count per task, so a number alone would match attempts of several tasks. Zero
  // means no attempt filter.
  if (input.attempt_no > 0 && task_id.empty())
    return Fail(KindError(ErrorKind::InvalidInput, "task id is required when attempt is specified"));
  if (input.selection == CleanupSelection::Named && task_id.empty() && input.attempt_no == 0)
    return Fail(KindError(ErrorKind::InvalidInput, "specify --task, --attempt, or --all-completed"));
  TRY(SelectRun(db_, input.run_id));

  std::string sql = "SELECT " + std::string(kAttemptColumns) + " FROM task_attempts WHERE run_id = ?";
  if (input.selection == CleanupSelection::Landed) {
    // Attempts already "cleaned" stay eligible here, since this selection goes by the recorded
    // branch, not the worktree. The removal mode is not consulted.
    sql += " AND COALESCE(branch_name, '') <> '' AND workspace_status IN ('completed', 'abandoned', 'cleaned')";
  } else {
    // A NULL path or status fails these comparisons too, so an attempt dispatched without a
    // workspace is left out.
    sql += " AND worktree_path <> '' AND workspace_status <> 'cleaned'";
    if (input.removal == CleanupRemoval::Finished) sql += " AND workspace_status IN ('completed', 'abandoned')";
  }
  if (!task_id.empty()) sql += " AND task_id = ?";
  if (input.attempt_no >= 1) sql += " AND attempt_no = ?";
  sql += " ORDER BY run_id, task_id, attempt_no";
  TRY_ASSIGN(auto stmt, db_.Prepare(sql), "query cleanup candidates");
  // Binds must follow the order in which the conditions were appended: run, task and attempt take
  // 1, 2 and 3, and a skipped filter takes no number.
  int index = 0;
  stmt.Bind(++index, input.run_id);
  if (!task_id.empty()) stmt.Bind(++index, task_id);
  if (input.attempt_no >= 1) stmt.Bind(++index, input.attempt_no);
  TRY_ASSIGN(auto candidates, stmt.All(ReadAttempt), "iterate cleanup candidates");
  // An empty match is reported as an error, so a successful result holds at least one attempt.
  if (candidates.empty()) return Fail(NoMatchingWorkError("no cleanup candidates matched the requested filters"));
  return candidates;
}

Result<std::vector<TaskAttempt>> VantryStore::MarkAttemptsCleaned(std::vector<TaskAttempt> attempts) {
  if (attempts.empty()) return attempts;
  TRY_ASSIGN(const Time now, db_.Now());
  const std::string at = FormatTime(now);
  // All attempts share this transaction: a failure on one returns before the commit, and none of
  // them is marked.
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin cleanup commit transaction");
  for (auto& attempt : attempts) {
    // Another cleanup may have marked it since this one listed it: its
    // event is written once, by whichever marks it first.
    TRY_ASSIGN(auto now_recorded, SelectAttempt(db_, attempt.run_id, attempt.task_id, attempt.attempt_no));
    if (now_recorded.workspace_status == "cleaned") {
      // The caller gets the stored row in the same position, so the result keeps the input's
      // length and order.
      attempt = std::move(now_recorded);
      continue;
    }
    TRY(db_.Execute("UPDATE task_attempts SET workspace_status = 'cleaned', updated_at = ?"
                    " WHERE run_id = ? AND task_id = ? AND attempt_no = ?",
                    at, attempt.run_id, attempt.task_id, attempt.attempt_no),
        "mark attempt cleaned");
    JsonMap payload;
    payload.SetInt("attempt_no", attempt.attempt_no).Set("worktree_path", attempt.worktree_path);
    EventInput event = VantryEvent("workspace_cleaned", attempt.run_id, attempt.task_id,
                                   "cleaned workspace for " + AttemptLabel(attempt), payload.Marshal(), now);
    event.thread_id = attempt.thread_id;
    TRY(InsertEvent(tx, event));
    // Brings the returned copy in line with the row just updated.
    attempt.workspace_status = "cleaned";
    attempt.updated_at = now;
  }
  TRY(tx.Commit(), "commit cleanup transaction");
  return attempts;
}

}  // namespace store
