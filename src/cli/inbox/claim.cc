#include "cli/inbox/commands.h"

namespace cli::inbox {

// Placeholder until the command is built.
std::unique_ptr<Command> NewClaimCommand() {
  auto cmd = std::make_unique<Command>("claim", "Acquire a lease on a pending thread");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("claim: not implemented")); };
  return cmd;
}

}  // namespace cli::inbox
