#include "cli/vantry/commands.h"

namespace cli::vantry {

// Placeholder until the command is built.
std::unique_ptr<Command> NewDepCommand() {
  auto cmd = std::make_unique<Command>("dep", "Task dependency commands");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("dep: not implemented")); };
  return cmd;
}

}  // namespace cli::vantry
