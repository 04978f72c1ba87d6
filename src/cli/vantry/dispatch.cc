#include "cli/vantry/commands.h"

namespace cli::vantry {

// Placeholder until the command is built.
std::unique_ptr<Command> NewDispatchCommand() {
  auto cmd = std::make_unique<Command>("dispatch", "Dispatch a ready task to a worker through inbox");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("dispatch: not implemented")); };
  return cmd;
}

}  // namespace cli::vantry
