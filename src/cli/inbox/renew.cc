/*
 * Extends a lease with one store call. The action settles who is asking and fills a RenewInput,
 * and RunThreadOperation does the rest.
 */
#include "cli/inbox/commands.h"
#include "cli/inbox/thread_command.h"

namespace cli::inbox {

std::unique_ptr<Command> NewRenewCommand() {
  auto cmd = std::make_unique<Command>("renew", "Extend an existing lease");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->String("agent", "Lease owner")
      .Required("thread", "Thread ID")
      .Int("lease-seconds", "Lease duration in seconds", store::kDefaultLeaseSeconds);
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto agent, RequireAgent(ActingAgent(inv), "agent is required"));
    store::RenewInput input{inv.String("thread"), agent, inv.Int("lease-seconds")};
    // The lambda must hold `input` by reference: the thread ID is completed inside that same
    // object before the store is called, and a copy would still carry the prefix as typed.
    return RunThreadOperation(
        inv, input.thread_id, [&](store::InboxStore& inbox) { return inbox.RenewLease(input); },
        [](const store::ThreadMessage& r) { return "renewed lease on thread " + r.thread.thread_id + "\n"; });
  };
  return cmd;
}

}  // namespace cli::inbox
