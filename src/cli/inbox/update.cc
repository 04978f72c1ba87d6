#include "cli/inbox/commands.h"

namespace cli::inbox {

// Placeholder until the command is built.
std::unique_ptr<Command> NewUpdateCommand() {
  auto cmd = std::make_unique<Command>("update", "Append a progress or blocked update to a thread");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("update: not implemented")); };
  return cmd;
}

}  // namespace cli::inbox
