/*
 * Builds the command that waits for a council's reviewers. Its action passes the run id and a time
 * limit to the council store, which does the waiting, then reports whether it woke, whether all
 * are complete and the reviewer statuses if there are any.
 */
#include "base/poll.h"
#include "cli/frame/inputs.h"
#include "cli/vantry/commands.h"
#include "protocol/to_json.h"
#include "store/council/council_store.h"

namespace cli::vantry {

std::unique_ptr<Command> NewCouncilWaitCommand() {
  auto cmd = std::make_unique<Command>("wait", "Block until all council reviewers complete or timeout is reached");
  // Reconciles, which is as right twice as once; reconnects until its time-out.
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->reads_only = true;
  cmd->Required("run", "Council run ID").Int("timeout-seconds", "Maximum time to wait before timing out", 0);
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::CouncilStore council(db);
    store::CouncilWaitInput in;
    in.run_id = inv.String("run");
    in.timeout = WaitTimeout(inv.Int("timeout-seconds"));
    // The background context brings no deadline of its own, so the limit set here is the one in
    // the input.
    TRY_ASSIGN(auto result, council.WaitForCouncil(Context::Background(), in));
    protocol::Data data;
    data.SetString("run_id", result.run_id);
    data.SetBool("woke", result.woke);
    data.SetBool("all_complete", result.all_complete);
    // With no statuses the key is still written, as null, so a reader of the JSON can rely on
    // finding it.
    if (result.reviewer_statuses)
      data.SetJson("reviewers", protocol::ToJson(*result.reviewer_statuses));
    else
      data.SetNull("reviewers");
    // A time-out is emitted like a success, not returned as an error: a script has to look at
    // `woke` to tell the two apart.
    std::string text = result.woke ? "all council reviewers completed for run " + result.run_id + "\n"
                                   : "council wait timed out for run " + result.run_id + "\n";
    return inv.Emit(data, text);
  };
  return cmd;
}

}  // namespace cli::vantry
