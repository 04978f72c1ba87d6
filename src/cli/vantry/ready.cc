#include "cli/vantry/commands.h"

namespace cli::vantry {

// Placeholder until the command is built.
std::unique_ptr<Command> NewReadyCommand() {
  auto cmd = std::make_unique<Command>("ready", "List tasks that are ready for dispatch");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("ready: not implemented")); };
  return cmd;
}

}  // namespace cli::vantry
