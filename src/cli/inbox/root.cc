#include "cli/inbox/commands.h"

namespace cli::inbox {

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>("inbox", "Worker-facing durable coordination bus");
  AddDatabaseFlags(*root);
  root->persistent_flags.push_back(FlagSpec{"agent", FlagType::String, "", "Agent identity", false});
  root->Add(NewInitCommand());
  root->Add(NewSendCommand());
  root->Add(NewFetchCommand());
  root->Add(NewClaimCommand());
  root->Add(NewRenewCommand());
  root->Add(NewUpdateCommand());
  root->Add(NewReplyCommand());
  root->Add(NewCompleteCommand("done"));
  root->Add(NewCompleteCommand("fail"));
  root->Add(NewCancelCommand());
  root->Add(NewListCommand());
  root->Add(NewWatchCommand());
  root->Add(NewWaitReplyCommand());
  root->Add(NewShowCommand());
  return root;
}

const Program& InboxProgram() {
  static const Program program{&NewRootCommand, "lease_conflict"};
  return program;
}

}  // namespace cli::inbox
