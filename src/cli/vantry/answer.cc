#include "cli/vantry/commands.h"

namespace cli::vantry {

// Placeholder until the command is built.
std::unique_ptr<Command> NewAnswerCommand() {
  auto cmd = std::make_unique<Command>("answer", "Answer the active blocked question for a task");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("answer: not implemented")); };
  return cmd;
}

}  // namespace cli::vantry
