#include "cli/vantry/commands.h"

namespace cli::vantry {

// Placeholder until the command is built.
std::unique_ptr<Command> NewStatusCommand() {
  auto cmd = std::make_unique<Command>("status", "Show task state summary for the run");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("status: not implemented")); };
  return cmd;
}

}  // namespace cli::vantry
