/*
 * Turns the flags of a cancel call into one store input and hands it to the shared thread
 * operation, with one function that does the work and one that words the result.
 */
#include "cli/inbox/artifact_flags.h"
#include "cli/inbox/commands.h"
#include "cli/inbox/thread_command.h"

namespace cli::inbox {

std::unique_ptr<Command> NewCancelCommand() {
  auto cmd = std::make_unique<Command>("cancel", "Cancel a thread");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->String("agent", "Acting agent").Required("thread", "Thread ID").Text("reason", "Cancellation reason");
  AddArtifactFlags(*cmd);
  cmd->action = [](Invocation& inv) -> Status {
    // The agent is checked before the artifacts are resolved, so a missing identity is the first
    // error reported.
    TRY_ASSIGN(auto agent, RequireAgent(ActingAgent(inv), "agent is required"));
    TRY_ASSIGN(auto artifacts, ResolveArtifactFlags(inv));
    store::CancelInput input{inv.String("thread"), agent, inv.String("reason"), std::move(artifacts)};
    return RunThreadOperation(
        inv, input.thread_id, [&](store::InboxStore& inbox) { return inbox.CancelThread(input); },
        [](const store::ThreadMessage& r) { return "cancelled thread " + r.thread.thread_id + "\n"; });
  };
  return cmd;
}

}  // namespace cli::inbox
