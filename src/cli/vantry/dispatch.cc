#include "base/strings.h"
#include "cli/frame/inputs.h"
#include "cli/vantry/commands.h"
#include "cli/vantry/output.h"
#include "store/vantry/vantry_store.h"
#include "workspace/dispatch_workspace.h"
#include "workspace/git.h"

namespace cli::vantry {

std::unique_ptr<Command> NewDispatchCommand() {
  auto cmd = std::make_unique<Command>("dispatch", "Dispatch a ready task to a worker through inbox");
  cmd->Required("run", "Run ID")
      .Required("task", "Task ID")
      .String("to", "Worker agent override")
      .Text("body", "Task message body")
      .String("body-file", "Read task message body from file (at most 16 MiB)")
      .String("base-ref", "Optional base ref to record on the attempt")
      .String("repo-path", "Source repository path for worktree dispatch")
      .String("workspace-root", "Workspace root for worktree dispatch")
      .Bool("strict-worktree", "Require strict worktree setup")
      .Bool("no-worktree", "Dispatch without a worktree even when the task looks like code work")
      .Examples(
          "# to the task's default agent, with a note in the task message\n"
          "vantry dispatch --run R1 --task draft --body \"Summarise the merged changes.\"\n"
          "# code work on its own branch and worktree, from main\n"
          "vantry dispatch --run R1 --task fix-login --to backend --base-ref main --repo-path .\n"
          "# a task that only looks like code work (its role, its acceptance), without a worktree\n"
          "vantry dispatch --run R1 --task api-notes --no-worktree");
  cmd->Quiet("Print only the new thread id");
  cmd->action = [](Invocation& inv) -> Status {
    // A body error must touch nothing, so it comes before the database.
    TRY_ASSIGN(auto body, ResolveBodyValue(inv.String("body"), inv.String("body-file")));
    if (inv.Bool("no-worktree") && (!IsBlank(inv.String("workspace-root")) || inv.Bool("strict-worktree")))
      return Fail(InvalidInputError("--no-worktree cannot be combined with --workspace-root or --strict-worktree"));
    TRY(workspace::GitTimeLimit());
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    store::DispatchInput in;
    in.run_id = inv.String("run");
    in.task_id = inv.String("task");
    in.to_agent = inv.String("to");
    in.body = body;
    in.base_ref = inv.String("base-ref");
    workspace::DispatchOptions options;
    options.base_ref = inv.String("base-ref");
    options.repo_path = inv.String("repo-path");
    options.workspace_root = inv.String("workspace-root");
    options.strict_worktree = inv.Bool("strict-worktree");
    options.no_worktree = inv.Bool("no-worktree");
    options.db_path = inv.db_path();
    options.attempt_recorded = workspace::AttemptRecordedIn(db);
    options.lock_wait = RepoLockWaitLine(inv);
    // Without a base ref of the user's, code work starts from the work
    // landed so far.
    if (IsBlank(options.base_ref)) {
      TRY_ASSIGN(options.landing_branch, vs.LandingBranchOf(in.run_id));
    }
    in.prepare_workspace = workspace::NewDispatchWorkspacePreparer(options);
    TRY_ASSIGN(auto result, vs.DispatchTask(in));
    protocol::Data data;
    SetAttemptThreadData(data, result.task, result.attempt, result.thread, result.message);
    return inv.EmitCreated(data,
                           "dispatched task " + result.task.task_id + " to " + result.attempt.assigned_to +
                               " as thread " + result.attempt.thread_id + "\n",
                           result.attempt.thread_id);
  };
  return cmd;
}

}  // namespace cli::vantry
