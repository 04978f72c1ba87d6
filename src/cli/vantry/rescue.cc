// rescue: a new attempt for every stalled task of a run (or the one named),
// with the worktree carried forward as for reassign.
#include "cli/frame/inputs.h"
#include "cli/vantry/commands.h"
#include "store/vantry_store.h"
#include "workspace/attempt_workspace.h"

namespace cli::vantry {

std::unique_ptr<Command> NewRescueCommand() {
  auto cmd = std::make_unique<Command>("rescue", "Give stalled tasks a new attempt, closing the abandoned one");
  cmd->Required("run", "Run ID")
      .String("task", "Rescue only this task (it must be stalled)")
      .String("to", "Worker agent for the new attempts (default: the previous worker, else the task's default agent)")
      .String("older-than", OlderThanHelp(), "10m")
      .String("reason", "Note for the old and the new thread");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto older_than, ParseDuration("older-than", inv.String("older-than")));
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    store::RescueInput input;
    input.run_id = inv.String("run");
    input.task_id = inv.String("task");
    input.to_agent = inv.String("to");
    input.reason = inv.String("reason");
    input.older_than = older_than;
    input.prepare_workspace_for = [&db](const store::Task& task, const store::TaskAttempt& previous) {
      return workspace::NewAttemptReuseWorkspacePreparer(task, previous, workspace::AttemptRecordedIn(db));
    };
    TRY_ASSIGN(auto rescued, vs.RescueTasks(input));
    protocol::Data data;
    data.SetJson("rescued", protocol::ToJson(rescued));
    std::string text;
    for (const auto& r : rescued) {
      text += "rescued task " + r.task.task_id + " to " + r.attempt.assigned_to + " as attempt " +
              std::to_string(r.attempt.attempt_no) + " (" + r.reason + ")\n";
    }
    return inv.Emit(data, text);
  };
  return cmd;
}

}  // namespace cli::vantry
