#include "cli/vantry/commands.h"

namespace cli::vantry {

// Placeholder until the command is built.
std::unique_ptr<Command> NewTaskCommand() {
  auto cmd = std::make_unique<Command>("task", "Task management commands");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("task: not implemented")); };
  return cmd;
}

}  // namespace cli::vantry
