// workspace: a worker on another machine than the leader's gets the worktree
// of its task in its own clone, on the attempt's branch fetched from the
// remote the leader pushed it to:
//   cd "$(inbox workspace --thread T)"; ...; git push; inbox done --thread T
#include "cli/inbox/commands.h"
#include "store/inbox/inbox_store.h"
#include "store/vantry/records.h"
#include "workspace/attempt_remote.h"
#include "workspace/git.h"

namespace cli::inbox {

std::unique_ptr<Command> NewWorkspaceCommand() {
  auto cmd = std::make_unique<Command>("workspace", "Make (or find) the task's worktree in this machine's clone");
  cmd->lost_connection = LostConnection::RunAgain;  // makes the worktree, or finds it made
  cmd->reads_only = true;
  cmd->Required("thread", "Thread ID of the task")
      .String("repo", "The worker's clone (default: the repository around the working directory)")
      .String("root", "Folder the worktree goes below (default: the leader's layout, .vantry/worktrees)")
      .Examples(
          "# a worker elsewhere: into the attempt's worktree, work, push, report\n"
          "cd \"$(inbox workspace --thread T)\" && ./work.sh && git push && inbox done --thread T --summary ok");
  cmd->action = [](Invocation& inv) -> Status {
    TRY(workspace::GitTimeLimit());
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::InboxStore inbox(db);
    TRY_ASSIGN(auto thread_id, inbox.ResolveThreadId(inv.String("thread")));
    TRY_ASSIGN(auto attempt, store::SelectAttemptOfThread(db, thread_id));
    if (!attempt) {
      return Fail(KindError(ErrorKind::InvalidState, "thread " + thread_id + " has no task message: no dispatch made it"));
    }
    db.Close();  // git may take its time; the database is not needed for it
    TRY_ASSIGN(auto made, workspace::ProvideRemoteWorktree(*attempt, inv.String("repo"), inv.String("root")));
    protocol::Data data;
    data.SetString("worktree_path", made.worktree_path);
    data.SetString("branch_name", made.branch_name);
    data.SetString("base_commit", made.base_commit);
    return inv.Emit(data, made.worktree_path + "\n");
  };
  return cmd;
}

}  // namespace cli::inbox
