#include "cli/inbox/commands.h"

namespace cli::inbox {

// Placeholder until the command is built.
std::unique_ptr<Command> NewCancelCommand() {
  auto cmd = std::make_unique<Command>("cancel", "Cancel a thread");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("cancel: not implemented")); };
  return cmd;
}

}  // namespace cli::inbox
