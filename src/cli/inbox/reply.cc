#include "cli/inbox/commands.h"

namespace cli::inbox {

// Placeholder until the command is built.
std::unique_ptr<Command> NewReplyCommand() {
  auto cmd = std::make_unique<Command>("reply", "Reply inside an existing thread");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("reply: not implemented")); };
  return cmd;
}

}  // namespace cli::inbox
