/*
 * Brings one run's task state up to date with its inbox threads on request, then reports the run,
 * its task counts and the tasks that changed.
 */
#include "cli/vantry/commands.h"
#include "cli/vantry/output.h"
#include "protocol/to_json.h"
#include "store/vantry/vantry_store.h"
#include "workspace/attempt_result.h"

namespace cli::vantry {

std::unique_ptr<Command> NewReconcileCommand() {
  auto cmd = std::make_unique<Command>("reconcile", "Reconcile inbox thread state back into vantry task state");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->Required("run", "Run ID");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    // Set before ReconcileRun, so that results of code work can be read while the tasks are
    // updated. Unlike ReconcileFirst, an unknown run is an error here.
    vs.ReadResultsWith(workspace::AttemptResultCommits);
    std::string run_id = inv.String("run");
    TRY_ASSIGN(auto result, vs.ReconcileRun(run_id));
    protocol::Data data;
    data.SetJson("run", protocol::ToJson(result.run));
    data.SetJson("task_counts", TaskCountsJson(result.task_counts));
    data.SetJson("updated_tasks", protocol::ToJson(result.updated_tasks));  // [] when nothing changed
    return inv.Emit(
        data, "reconciled run " + run_id + " (" + std::to_string(result.updated_tasks.size()) + " updated tasks)\n");
  };
  return cmd;
}

}  // namespace cli::vantry
