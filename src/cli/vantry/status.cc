/*
 * Builds the status command, which prints the same run overview as run show, but with the tasks
 * included.
 */
#include "cli/vantry/commands.h"
#include "cli/vantry/output.h"

namespace cli::vantry {

std::unique_ptr<Command> NewStatusCommand() {
  auto cmd = std::make_unique<Command>("status", "Show task state summary for the run");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->reads_only = true;
  cmd->Required("run", "Run ID");
  cmd->action = [](Invocation& inv) -> Status { return EmitRunOverview(inv, OverviewTasks::Include); };
  return cmd;
}

}  // namespace cli::vantry
