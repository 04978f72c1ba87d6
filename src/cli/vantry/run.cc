#include "cli/vantry/commands.h"

namespace cli::vantry {

// Placeholder until the command is built.
std::unique_ptr<Command> NewRunCommand() {
  auto cmd = std::make_unique<Command>("run", "Run management commands");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("run: not implemented")); };
  return cmd;
}

}  // namespace cli::vantry
