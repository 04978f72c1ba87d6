/*
 * Builds a command that blocks in the inbox store until a thread matching the agent and status
 * filters has activity, then emits the thread, message and event that ended the wait. The flags
 * are copied into one WatchInput, the store does the waiting, and the action only turns its result
 * into output or an error. The event ID it emits can be given back as --after-event, so that a
 * loop of watches carries on where the last one woke.
 */
#include "base/poll.h"
#include "cli/frame/inputs.h"
#include "cli/inbox/commands.h"
#include "protocol/to_json.h"
#include "store/inbox/inbox_store.h"
#include "store/vocabulary.h"

namespace cli::inbox {

std::unique_ptr<Command> NewWatchCommand() {
  auto cmd = std::make_unique<Command>("watch", "Block until new matching activity appears");
  cmd->lost_connection = LostConnection::RunAgain;  // reads only; reconnects until its time-out
  cmd->String("agent", "Assigned agent filter")
      .String("status", "Comma-separated status filter", "pending,blocked,done,failed")
      .Choices("status", store::kThreadStatuses, ChoiceRule::List)
      .Int("timeout-seconds", "Maximum time to wait; 0 waits forever")
      .Int64("after-event", "Resume after a known event ID");
  cmd->action = [](Invocation& inv) -> Status {
    std::string agent = ActingAgent(inv);
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::InboxStore inbox(db);
    store::WatchInput input;
    input.agent = agent;
    input.statuses = SplitCommaList(inv.String("status"));
    input.after_event_id = inv.Int("after-event");
    // Without a cursor of its own the watch sees only what happens from now on.
    input.start_from_now = !inv.Changed("after-event");
    input.timeout = WaitTimeout(inv.Int("timeout-seconds"));
    // The lambda bounds the life of the status line: it is destroyed when the wait returns, before
    // an error or the result is written.
    auto waited = [&] {
      StatusLine status(inv.terminal(), inv.err());
      status.Show("watching for " + (input.statuses.empty() ? std::string("any") : inv.String("status")) + " threads" +
                  (agent.empty() ? "" : " of " + agent) + " since " + ClockNow());
      return inbox.WatchThreads(Context::Background(), input);
    }();
    TRY_ASSIGN(auto result, std::move(waited));
    // Running out of time is reported as an error, so a caller can tell it from a wake-up.
    if (!result.woke) return Fail(NoMatchingWorkError("no matching work before watch timeout"));

    protocol::Data data;
    data.SetBool("woke", true);
    data.SetInt("next_event_id", result.next_event_id);
    data.SetJson("thread", protocol::ToJson(result.thread));
    data.SetJson("message", protocol::ToJson(result.message));
    data.SetJson("event", protocol::ToJson(result.event));
    return inv.Emit(data, "watch woke on thread " + result.thread.thread_id + " at event " +
                              std::to_string(result.next_event_id) + "\n");
  };
  return cmd;
}

}  // namespace cli::inbox
