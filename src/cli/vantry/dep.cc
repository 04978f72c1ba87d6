/*
 * Builds the `dep` command group and its one subcommand, `add`, which records that a task of a run
 * waits for another. The action passes the three ids to the store and reports the edge the store
 * returns.
 */
#include "cli/vantry/commands.h"
#include "protocol/to_json.h"
#include "store/vantry/vantry_store.h"

namespace cli::vantry {

namespace {

std::unique_ptr<Command> NewDepAddCommand() {
  auto cmd = std::make_unique<Command>("add", "Add a dependency edge to a task");
  // Running again after a lost connection may repeat an add that was already saved, so the store
  // has to accept the same edge twice.
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->Required("run", "Run ID").Required("task", "Task ID").Required("depends-on", "Dependency task ID");
  cmd->Examples(
      "# review waits until draft is done\n"
      "vantry dep add --run R1 --task review --depends-on draft");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    TRY_ASSIGN(auto dep, vs.AddDependency({.run_id = inv.String("run"),
                                           .task_id = inv.String("task"),
                                           .depends_on_task_id = inv.String("depends-on")}));
    protocol::Data data;
    data.SetJson("dependency", protocol::ToJson(dep));
    // The arrow points from the waiting task to the one it waits for: the example above prints
    // "review -> draft".
    return inv.Emit(data, "added dependency " + dep.task_id + " -> " + dep.depends_on_task_id + "\n");
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> NewDepCommand() {
  auto cmd = std::make_unique<Command>("dep", "Task dependency commands");
  cmd->Add(NewDepAddCommand());
  return cmd;
}

}  // namespace cli::vantry
