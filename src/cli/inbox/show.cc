#include "cli/inbox/commands.h"

namespace cli::inbox {

// Placeholder until the command is built.
std::unique_ptr<Command> NewShowCommand() {
  auto cmd = std::make_unique<Command>("show", "Show one thread with message history");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("show: not implemented")); };
  return cmd;
}

}  // namespace cli::inbox
