// The inbox command tree and one constructor per subcommand.
#pragma once

#include <memory>
#include <string>

#include "cli/frame/command.h"
#include "cli/frame/execute.h"

namespace cli::inbox {

// The environment variable that gives every --agent flag its default.
inline constexpr const char* kAgentEnv = "INBOX_AGENT";

std::unique_ptr<Command> NewRootCommand();
const Program& InboxProgram();

std::unique_ptr<Command> NewInitCommand();
std::unique_ptr<Command> NewSendCommand();
std::unique_ptr<Command> NewFetchCommand();
std::unique_ptr<Command> NewClaimCommand();
std::unique_ptr<Command> NewRenewCommand();
std::unique_ptr<Command> NewNextCommand();
std::unique_ptr<Command> NewUpdateCommand();
std::unique_ptr<Command> NewReplyCommand();
// "done" or "fail": one command built per mode word.
std::unique_ptr<Command> NewCompleteCommand(std::string mode);
std::unique_ptr<Command> NewCancelCommand();
std::unique_ptr<Command> NewListCommand();
std::unique_ptr<Command> NewWatchCommand();
std::unique_ptr<Command> NewWaitReplyCommand();
std::unique_ptr<Command> NewShowCommand();
std::unique_ptr<Command> NewPruneCommand();
std::unique_ptr<Command> NewWorkspaceCommand();
std::unique_ptr<Command> NewScopeCommand();
std::unique_ptr<Command> NewWorkCommand();

// A missing identity, with where to give it: "agent is required: pass
// --agent or set INBOX_AGENT" (`flags` names the flags that give it).
inline Error MissingAgentError(const std::string& what, const std::string& flags = "--agent") {
  return InvalidInputError(what + ": pass " + flags + " or set " + kAgentEnv);
}

// The acting agent: the command's own --agent, else the global one (both
// flags share the name, so the parsed value already is that choice).
inline std::string ActingAgent(const Invocation& inv) { return inv.String("agent"); }

}  // namespace cli::inbox
