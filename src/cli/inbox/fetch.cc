#include "cli/inbox/commands.h"

namespace cli::inbox {

// Placeholder until the command is built.
std::unique_ptr<Command> NewFetchCommand() {
  auto cmd = std::make_unique<Command>("fetch", "List candidate threads for an agent");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("fetch: not implemented")); };
  return cmd;
}

}  // namespace cli::inbox
