#include "cli/inbox/commands.h"

namespace cli::inbox {

// Placeholder until the command is built.
std::unique_ptr<Command> NewSendCommand() {
  auto cmd = std::make_unique<Command>("send", "Create a thread with an initial directed message");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("send: not implemented")); };
  return cmd;
}

}  // namespace cli::inbox
