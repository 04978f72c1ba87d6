#include "cli/inbox/commands.h"

namespace cli::inbox {

// Placeholder until the command is built. One command, built once per mode
// word: "done" and "fail".
std::unique_ptr<Command> NewCompleteCommand(std::string mode) {
  auto cmd = std::make_unique<Command>(mode, mode == "done" ? "Mark a thread complete" : "Mark a thread failed");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("not implemented")); };
  return cmd;
}

}  // namespace cli::inbox
