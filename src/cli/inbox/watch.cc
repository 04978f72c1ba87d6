#include "cli/inbox/commands.h"

namespace cli::inbox {

// Placeholder until the command is built.
std::unique_ptr<Command> NewWatchCommand() {
  auto cmd = std::make_unique<Command>("watch", "Block until new matching activity appears");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("watch: not implemented")); };
  return cmd;
}

}  // namespace cli::inbox
