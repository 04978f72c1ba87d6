#include "cli/inbox/commands.h"

namespace cli::inbox {

// Placeholder until the command is built.
std::unique_ptr<Command> NewListCommand() {
  auto cmd = std::make_unique<Command>("list", "List threads with filters");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("list: not implemented")); };
  return cmd;
}

}  // namespace cli::inbox
