#include "cli/vantry/commands.h"
#include "protocol/to_json.h"
#include "store/vantry/vantry_store.h"
#include "workspace/attempt_workspace.h"

namespace cli::vantry {

std::unique_ptr<Command> NewCleanupCommand() {
  auto cmd = std::make_unique<Command>("cleanup", "Remove completed or abandoned attempt worktrees");
  cmd->Required("run", "Run ID")
      .String("task", "Optional task ID")
      .Int("attempt", "Specific attempt number")
      .Bool("all-completed", "Clean all completed or abandoned worktrees in the run")
      .Bool("force", "Force cleanup even for non-terminal worktrees");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    const bool force = inv.Bool("force");
    store::CleanupInput input;
    input.run_id = inv.String("run");
    input.task_id = inv.String("task");
    input.attempt_no = inv.Int("attempt");
    input.selection = inv.Bool("all-completed") ? store::CleanupSelection::AllFinished : store::CleanupSelection::Named;
    input.removal = force ? store::CleanupRemoval::Any : store::CleanupRemoval::Finished;
    TRY_ASSIGN(auto candidates, vs.ListCleanupCandidates(input));
    // A forced removal may delete a directory tree outright, so every path
    // must be an attempt directory of its own run and task before any is
    // touched.
    if (force) {
      for (const auto& attempt : candidates) {
        if (!workspace::FollowsAttemptLayout(attempt)) {
          return Fail(InvalidInputError("worktree path " + attempt.worktree_path + " of " + attempt.run_id + "/" +
                                        attempt.task_id + " attempt " + std::to_string(attempt.attempt_no) +
                                        " is not an attempt worktree directory; remove it by hand"));
        }
      }
    }
    const auto removal = force ? workspace::Removal::Force : workspace::Removal::Normal;
    for (const auto& attempt : candidates) TRY(workspace::CleanupAttemptWorktree(attempt, removal));
    TRY_ASSIGN(auto cleaned, vs.MarkAttemptsCleaned(std::move(candidates)));
    protocol::Data data;
    data.SetJson("cleaned", protocol::ToJson(cleaned));
    return inv.Emit(data, "cleaned " + std::to_string(cleaned.size()) + " worktrees\n");
  };
  return cmd;
}

}  // namespace cli::vantry
