// retry and reassign: a new attempt for a failed (or blocked) task, with the
// worktree carried forward when the previous attempt had one.
#include "cli/frame/inputs.h"
#include "cli/vantry/commands.h"
#include "cli/vantry/output.h"
#include "protocol/to_json.h"
#include "store/vantry/vantry_store.h"
#include "workspace/attempt_remote.h"
#include "workspace/attempt_workspace.h"
#include "workspace/git.h"

namespace cli::vantry {
namespace {

// The preparer for the task's next attempt, from its latest attempt as it is
// now (the store reads both again inside its transaction), on the run's
// landing branch when it has one.
Result<store::DispatchWorkspacePreparer> ReusePreparer(db::Db& db, Invocation& inv) {
  store::VantryStore vs(db);
  // Each read returns its error at once, so an unknown run or task ends the command before a
  // preparer exists.
  TRY_ASSIGN(auto run, vs.GetRun(inv.String("run")));
  TRY_ASSIGN(auto current, vs.GetTaskWithLatestAttempt(inv.String("run"), inv.String("task")));
  TRY_ASSIGN(auto landing_branch, vs.LandingBranchOf(inv.String("run")));
  // This only builds the preparer; the store is handed it and calls for the worktree as part of
  // the new attempt. The wait notice inside refers to the invocation, so the preparer must be used
  // while that lives.
  auto next = workspace::NextAttemptPreparer(current.task, current.attempt,
                                             {.run_code_work = run.code_work,
                                              .attempt_recorded = workspace::AttemptRecordedIn(db),
                                              .lock_wait = RepoLockWaitLine(inv),
                                              .landing_branch = landing_branch,
                                              .db_target = inv.db_target(),
                                              .scope_of = workspace::ScopeCheckIn(db)});
  // Only a task with an earlier attempt has something to carry over from; the check also guards
  // the dereference of the optional attempt.
  return current.attempt ? workspace::PushedAsBefore(*current.attempt, std::move(next)) : next;
}

// Shared end of retry and reassign. The thread id goes separately from the text because it is what
// --quiet prints.
Status EmitNewAttempt(Invocation& inv, const store::NewAttemptResult& r, const std::string& text) {
  protocol::Data data;
  SetAttemptThreadData(data, r.task, r.attempt, r.thread, r.message);
  data.SetJson("previous_attempt", protocol::ToJson(r.previous_attempt));
  return inv.EmitCreated(data, text, r.attempt.thread_id);
}

}  // namespace

// Retry has two outcomes: a cancelled task without any attempt is reopened, and every other task
// goes to RetryTask, which may still refuse it.
std::unique_ptr<Command> NewRetryCommand() {
  auto cmd = std::make_unique<Command>("retry", "Retry a failed task by creating a new attempt");
  // One transaction; its prepared worktree is undone when it rolls back.
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->Required("run", "Run ID")
      .Required("task", "Task ID")
      .String("to", "Optional worker agent override")
      .Text("body", "Retry instruction body")
      .String("body-file", "Read retry instruction body from file (at most 16 MiB)")
      .Quiet("Print only the new attempt's thread id");
  cmd->action = [](Invocation& inv) -> Status {
    // The body is settled first, so a file that cannot be read fails the command before the
    // database is opened or a thread is reconciled.
    TRY_ASSIGN(auto body, ResolveBodyValue(inv.String("body"), inv.String("body-file")));
    // The value is dropped: the call is here for its error, which stops the command before any
    // work that would need git.
    TRY(workspace::GitTimeLimit());
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    TRY(ReconcileFirst(vs, inv.String("run")));
    // A cancelled task that never went out goes back to the plan.
    TRY_ASSIGN(auto current, vs.GetTaskWithLatestAttempt(inv.String("run"), inv.String("task")));
    // The status is read after ReconcileFirst, so the choice rests on what the workers' threads
    // say now. A cancelled task that does have an attempt does not come this way.
    if (current.task.status == "cancelled" && !current.attempt) {
      TRY_ASSIGN(auto reopened, vs.ReopenTask(inv.String("run"), inv.String("task")));
      protocol::Data data;
      data.SetJson("task", protocol::ToJson(reopened));
      // Reopening creates no attempt and so no thread; the task id takes the place of the thread
      // id that --quiet prints otherwise.
      return inv.EmitCreated(data, "reopened task " + reopened.task_id + " (" + reopened.status + ")\n",
                             reopened.task_id);
    }
    TRY_ASSIGN(auto preparer, ReusePreparer(db, inv));
    // An omitted --to arrives as an empty agent name, leaving the choice of worker to the store.
    TRY_ASSIGN(auto result, vs.RetryTask({.run_id = inv.String("run"),
                                          .task_id = inv.String("task"),
                                          .to_agent = inv.String("to"),
                                          .body = std::move(body),
                                          .prepare_workspace = preparer}));
    return EmitNewAttempt(
        inv, result,
        "retried task " + result.task.task_id + " as attempt " + std::to_string(result.attempt.attempt_no) + "\n");
  };
  return cmd;
}

// Differs from retry in that the destination is required, a reason takes the place of the body,
// and there is no path that reopens a task: it always asks for a new attempt.
std::unique_ptr<Command> NewReassignCommand() {
  auto cmd = std::make_unique<Command>("reassign", "Reassign a blocked or failed task to another worker");
  // One transaction; its prepared worktree is undone when it rolls back.
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->Required("run", "Run ID")
      .Required("task", "Task ID")
      .Required("to", "Destination worker agent")
      .Text("reason", "Reason for reassignment")
      .Quiet("Print only the new attempt's thread id");
  cmd->action = [](Invocation& inv) -> Status {
    TRY(workspace::GitTimeLimit());
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    // Must come before ReusePreparer, which reads the latest attempt: a preparer built from the
    // state before reconciling could miss a result the worker has since reported.
    TRY(ReconcileFirst(vs, inv.String("run")));
    TRY_ASSIGN(auto preparer, ReusePreparer(db, inv));
    TRY_ASSIGN(auto result, vs.ReassignTask({.run_id = inv.String("run"),
                                             .task_id = inv.String("task"),
                                             .to_agent = inv.String("to"),
                                             .reason = inv.String("reason"),
                                             .prepare_workspace = preparer}));
    // The worker named is the one recorded on the new attempt, not the flag's text, as in
    // "reassigned task T1 to w2 as attempt 3".
    return EmitNewAttempt(inv, result,
                          "reassigned task " + result.task.task_id + " to " + result.attempt.assigned_to +
                              " as attempt " + std::to_string(result.attempt.attempt_no) + "\n");
  };
  return cmd;
}

}  // namespace cli::vantry
