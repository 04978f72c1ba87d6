#include "cli/vantry/commands.h"

namespace cli::vantry {

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>("vantry", "Leader-facing scheduler and control plane");
  AddDatabaseFlags(*root);
  return root;
}

const Program& VantryProgram() {
  static const Program program{&NewRootCommand, "conflict"};
  return program;
}

}  // namespace cli::vantry
