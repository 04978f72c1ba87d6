/*
 * Builds the command that cancels one task or a whole run, in a single store call that takes both
 * cases. The reply carries the run and the tasks cancelled, and the text names whichever scope was
 * asked for.
 */
#include "base/strings.h"
#include "cli/vantry/commands.h"
#include "protocol/to_json.h"
#include "store/vantry/vantry_store.h"

namespace cli::vantry {

std::unique_ptr<Command> NewCancelCommand() {
  auto cmd = std::make_unique<Command>("cancel", "Cancel a task or an entire run");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->Required("run", "Run ID").String("task", "Optional task ID").Text("reason", "Cancellation reason");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    TRY_ASSIGN(auto result,
               vs.Cancel({.run_id = inv.String("run"), .task_id = inv.String("task"), .reason = inv.String("reason")}));
    protocol::Data data;
    data.SetJson("run", protocol::ToJson(result.run));
    data.SetJson("cancelled_tasks", protocol::ToJson(result.cancelled_tasks));
    // A task of only spaces counts as none here, so the text then speaks of the run. With R1, no
    // task and three tasks cancelled it reads "cancelled run R1 (3 tasks)".
    const std::string text =
        IsBlank(inv.String("task"))
            ? "cancelled run " + inv.String("run") + " (" + std::to_string(result.cancelled_tasks.size()) + " tasks)\n"
            : "cancelled task " + inv.String("task") + " in run " + inv.String("run") + "\n";
    return inv.Emit(data, text);
  };
  return cmd;
}

}  // namespace cli::vantry
