#include "cli/vantry/commands.h"

namespace cli::vantry {

// Placeholder until the command is built.
std::unique_ptr<Command> NewBlockedCommand() {
  auto cmd = std::make_unique<Command>("blocked", "List blocked tasks and their latest question");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("blocked: not implemented")); };
  return cmd;
}

}  // namespace cli::vantry
