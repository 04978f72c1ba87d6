#include "cli/vantry/commands.h"

namespace cli::vantry {

// Placeholder until the command is built.
std::unique_ptr<Command> NewReconcileCommand() {
  auto cmd = std::make_unique<Command>("reconcile", "Reconcile inbox thread state back into vantry task state");
  cmd->action = [](Invocation&) -> Status { return Fail(Errorf("reconcile: not implemented")); };
  return cmd;
}

}  // namespace cli::vantry
