#include "base/poll.h"
#include "cli/vantry/commands.h"
#include "store/council_store.h"

namespace cli::vantry {

namespace {

// Beyond this a time-out is indistinguishable from none, and the deadline
// arithmetic stays far from overflow.
constexpr int64_t kMaxTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;

}  // namespace

std::unique_ptr<Command> NewCouncilWaitCommand() {
  auto cmd = std::make_unique<Command>("wait", "Block until all council reviewers complete or timeout is reached");
  cmd->Required("run", "Council run ID").Int("timeout-seconds", "Maximum time to wait before timing out", 0);
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::CouncilStore council(db);
    store::CouncilWaitInput in;
    in.run_id = inv.String("run");
    int64_t seconds = inv.Int("timeout-seconds");
    if (seconds > 0 && seconds <= kMaxTimeoutSeconds) in.timeout = std::chrono::seconds(seconds);
    TRY_ASSIGN(auto result, council.WaitForCouncil(Context::Background(), in));
    protocol::Data data;
    data.SetString("run_id", result.run_id);
    data.SetBool("woke", result.woke);
    data.SetBool("all_complete", result.all_complete);
    if (result.reviewer_statuses)
      data.SetJson("reviewers", protocol::ToJson(*result.reviewer_statuses));
    else
      data.SetNull("reviewers");
    std::string text = result.woke ? "all council reviewers completed for run " + result.run_id + "\n"
                                   : "council wait timed out for run " + result.run_id + "\n";
    return inv.Emit(data, text);
  };
  return cmd;
}

}  // namespace cli::vantry
