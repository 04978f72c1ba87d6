/*
 * Builds the council parent command, which sets no action and takes ownership of its four
 * subcommands.
 */
#include "cli/vantry/commands.h"

namespace cli::vantry {

std::unique_ptr<Command> NewCouncilCommand() {
  auto cmd = std::make_unique<Command>("council", "Council review workflow commands");
  cmd->Add(NewCouncilStartCommand());
  cmd->Add(NewCouncilWaitCommand());
  cmd->Add(NewCouncilTallyCommand());
  cmd->Add(NewCouncilReportCommand());
  return cmd;
}

}  // namespace cli::vantry
