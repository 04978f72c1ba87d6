// next: a worker's "give me my next piece of work". The agent's most urgent
// pending thread is chosen and claimed in one transaction, and one thing is
// printed, so that a worker loop reads
//   cd "$(inbox next --agent bob --print worktree)"
#include <string>
#include <vector>

#include "base/poll.h"
#include "cli/inbox/commands.h"
#include "cli/inbox/thread_command.h"
#include "protocol/to_json.h"

namespace cli::inbox {
namespace {

// The action tells only `worktree` apart by name. `json` is looked for in asks_for_json, and
// whatever is left prints the thread ID.
const std::vector<std::string> kPrintForms = {"thread", "worktree", "json"};

}  // namespace

std::unique_ptr<Command> NewNextCommand() {
  auto cmd = std::make_unique<Command>("next", "Claim the agent's most urgent pending thread and print it");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->String("agent", "Claiming agent")
      .Int("lease-seconds", "Lease duration in seconds", store::kDefaultLeaseSeconds)
      .String("print", "What to print: the thread ID, the attempt's worktree path, or the JSON envelope", "thread")
      .Choices("print", kPrintForms, ChoiceRule::One)
      .Examples(
          "# take the next thread (high priority first, then the most recently changed) for half an hour\n"
          "inbox --agent bob next --lease-seconds 1800\n"
          "# a worker loop: work inside the task's worktree; exit 10 ends it when nothing is pending\n"
          "while dir=\"$(inbox --agent bob next --print worktree)\"; do (cd \"$dir\" && ./work.sh); done");
  // Makes `--print json` a way to ask for the JSON envelope. The action has no branch for that
  // word, so without this hook the text form, here the thread ID, would be printed for it.
  cmd->asks_for_json = [](const FlagValues& flags) { return flags.GetString("print") == "json"; };
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto agent, RequireAgent(ActingAgent(inv), "agent is required"));
    const std::string print = inv.String("print");
    // The store has to hear that a worktree is wanted before it claims. Afterwards the lease is
    // already held, and a thread without a path would give the caller an empty line to change
    // into.
    store::NextInput input{
        .agent = agent,
        .lease_seconds = inv.Int("lease-seconds"),
        .need_worktree = print == "worktree" ? store::NeedWorktree::Yes : store::NeedWorktree::No};
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::InboxStore inbox(db);
    auto next = inbox.ClaimNextThread(Context::Background(), input);
    // TRY_ASSIGN would hand the error on as it stands. This one goes through ClaimFailure first,
    // so that a lease conflict says who holds the thread and until when.
    if (!next) return Fail(ClaimFailure(std::move(next.error())));
    const store::ClaimResult& claimed = next->claimed;
    protocol::Data data;
    data.SetJson("thread", protocol::ToJson(claimed.thread));
    data.SetJson("message", protocol::ToJson(claimed.message));
    // The JSON leaves `worktree_path` out when there is none, so a reader must test for the key
    // and not for an empty string.
    if (!next->worktree_path.empty()) data.SetString("worktree_path", next->worktree_path);
    return inv.Emit(data, (print == "worktree" ? next->worktree_path : claimed.thread.thread_id) + "\n");
  };
  return cmd;
}

}  // namespace cli::inbox
