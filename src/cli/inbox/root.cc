#include "cli/inbox/commands.h"

namespace cli::inbox {

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>("inbox", "Worker-facing durable coordination bus");
  AddDatabaseFlags(*root);
  root->persistent_flags.push_back(FlagSpec{"agent", FlagType::String, "", "Agent identity", false});
  root->Add(NewInitCommand());
  return root;
}

const Program& InboxProgram() {
  static const Program program{&NewRootCommand, "lease_conflict"};
  return program;
}

}  // namespace cli::inbox
