#include "cli/vantry/commands.h"

namespace cli::vantry {

// Placeholder until the command is built.
std::unique_ptr<Command> NewWaitCommand() {
  auto cmd = std::make_unique<Command>("wait", "Block until matching run-scoped task events become available");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("wait: not implemented")); };
  return cmd;
}

}  // namespace cli::vantry
