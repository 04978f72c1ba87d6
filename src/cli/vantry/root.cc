#include "cli/vantry/commands.h"

namespace cli::vantry {

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>("vantry", "Leader-facing scheduler and control plane");
  AddDatabaseFlags(*root);
  root->Add(NewRunCommand());
  root->Add(NewTaskCommand());
  root->Add(NewDepCommand());
  root->Add(NewReadyCommand());
  root->Add(NewDispatchCommand());
  root->Add(NewReconcileCommand());
  root->Add(NewWaitCommand());
  root->Add(NewRetryCommand());
  root->Add(NewReassignCommand());
  root->Add(NewCancelCommand());
  root->Add(NewCleanupCommand());
  root->Add(NewCouncilCommand());
  root->Add(NewBlockedCommand());
  root->Add(NewAnswerCommand());
  root->Add(NewStatusCommand());
  root->Add(NewStalledCommand());
  root->Add(NewRescueCommand());
  return root;
}

const Program& VantryProgram() {
  static const Program program{&NewRootCommand, "conflict"};
  return program;
}

}  // namespace cli::vantry
