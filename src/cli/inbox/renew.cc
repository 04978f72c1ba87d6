#include "cli/inbox/commands.h"

namespace cli::inbox {

// Placeholder until the command is built.
std::unique_ptr<Command> NewRenewCommand() {
  auto cmd = std::make_unique<Command>("renew", "Extend an existing lease");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("renew: not implemented")); };
  return cmd;
}

}  // namespace cli::inbox
