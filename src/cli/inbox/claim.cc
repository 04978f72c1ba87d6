/*
 * Takes a lease on one thread for the acting agent through the shared thread operation. What sets
 * it apart from its sibling commands is that a failed claim has its error reworked before it is
 * passed on.
 */
#include "base/poll.h"
#include "cli/inbox/commands.h"
#include "cli/inbox/thread_command.h"

namespace cli::inbox {

std::unique_ptr<Command> NewClaimCommand() {
  auto cmd = std::make_unique<Command>("claim", "Acquire a lease on a pending thread");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->String("agent", "Claiming agent")
      .Required("thread", "Thread ID")
      .Int("lease-seconds", "Lease duration in seconds", store::kDefaultLeaseSeconds)
      .Examples(
          "# take the thread for 15 minutes (the default lease)\n"
          "inbox --agent bob claim --thread thr_0123\n"
          "# a longer job: an hour, then `inbox renew` before it runs out\n"
          "inbox --agent bob claim --thread thr_0123 --lease-seconds 3600");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto agent, RequireAgent(ActingAgent(inv), "agent is required"));
    // The lease length is a plain count of seconds: --lease-seconds 3600 asks for an hour, and
    // without the flag the store's default applies.
    store::ClaimInput input{inv.String("thread"), agent, inv.Int("lease-seconds")};
    return RunThreadOperation(
        inv, input.thread_id,
        [&](store::InboxStore& inbox) -> Result<store::ThreadMessage> {
          auto claimed = inbox.ClaimThread(Context::Background(), input);
          // The error goes through ClaimFailure here, inside the operation, so the caller only
          // ever gets the reworked one.
          if (!claimed) return Fail(ClaimFailure(std::move(claimed.error())));
          return claimed;
        },
        [](const store::ThreadMessage& r) { return "claimed thread " + r.thread.thread_id + "\n"; });
  };
  return cmd;
}

}  // namespace cli::inbox
