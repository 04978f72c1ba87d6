#include "cli/inbox/commands.h"

namespace cli::inbox {

// Placeholder until the command is built.
std::unique_ptr<Command> NewWaitReplyCommand() {
  auto cmd = std::make_unique<Command>("wait-reply", "Block until a reply-like message appears in a thread");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("wait-reply: not implemented")); };
  return cmd;
}

}  // namespace cli::inbox
