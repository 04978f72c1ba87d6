/*
 * Builds the wait command, which blocks until events of the chosen types appear on a run or the
 * time runs out. The action turns the flags into a starting event, a type list and a timeout, lets
 * the store do the waiting behind a status line, and then prints the events. The result carries
 * the event id from which the next wait can go on, so a caller can loop by feeding it back as
 * --after-event.
 */
#include "base/poll.h"
#include "cli/frame/inputs.h"
#include "cli/vantry/commands.h"
#include "protocol/to_json.h"
#include "store/vantry/vantry_store.h"
#include "store/vocabulary.h"
#include "workspace/attempt_result.h"

namespace cli::vantry {
namespace {

// Every event a run's rows can carry: the scheduler's and those the inbox
// writes on the run's threads.
std::vector<std::string> WaitEventTypes() {
  // A copy, so that appending the thread events leaves the shared vocabulary untouched.
  std::vector<std::string> types = store::kRunEventTypes;
  types.insert(types.end(), store::kThreadEventTypes.begin(), store::kThreadEventTypes.end());
  return types;
}

}  // namespace

std::unique_ptr<Command> NewWaitCommand() {
  auto cmd = std::make_unique<Command>("wait", "Block until matching run-scoped task events become available");
  // Reconciles, which is as right twice as once; reconnects until its time-out.
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->reads_only = true;
  cmd->Required("run", "Run ID")
      .String("for", "Comma-separated event types to wait for", "task_ready,task_blocked,task_done,task_failed")
      .Choices("for", WaitEventTypes(), ChoiceRule::List)
      .Int64("after-event", "Only wait for events after this event ID (latest: after the run's newest event)", 0)
      .Int("timeout-seconds", "Maximum time to wait before timing out", 0)
      .Int("max-events", "Return up to this many matching events in one wake", 1)
      .Examples(
          "# the leader's loop: wait, act on what woke it, wait after that event\n"
          "vantry wait --run R1 --after-event 0\n"
          "vantry wait --run R1 --after-event 42 --for task_done,task_failed --timeout-seconds 600\n"
          "# everything that happened since event 42, up to 50 events at once\n"
          "vantry wait --run R1 --after-event 42 --max-events 50\n"
          "# only what happens from now on\n"
          "vantry wait --run R1 --after-event latest");
  // Lets this integer flag accept the one word "latest", which the action has to test for before
  // reading a number.
  cmd->LocalFlag("after-event")->int_word = "latest";
  cmd->action = [](Invocation& inv) -> Status {
    if (inv.Int("max-events") < 1) return Fail(InvalidInputError("max-events must be a positive number"));
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    // The store is handed a function for reading attempt results, set before the wait starts
    // because waiting also reconciles.
    vs.ReadResultsWith(workspace::AttemptResultCommits);
    // A late commit or push of done work is looked for now and then, not on
    // every cycle: a fetch from a remote takes longer than a cycle.
    vs.LookForLateResultsEvery(std::chrono::seconds(10));
    store::WaitInput in;
    in.max_events = inv.Int("max-events");
    in.run_id = inv.String("run");
    in.event_types = SplitCommaList(inv.String("for"));
    if (inv.String("after-event") == "latest") {
      // The newest id is read before the wait begins, so an event that arrives between the two
      // still counts as later and is not missed.
      TRY_ASSIGN(in.after_event_id, vs.LatestRunEventId(in.run_id));
    } else {
      in.after_event_id = inv.Int("after-event");
    }
    in.timeout = WaitTimeout(inv.Int("timeout-seconds"));
    // The lambda limits the life of the status line: it is destroyed when the wait returns, before
    // an error or any result is handled.
    auto waited = [&] {
      StatusLine status(inv.terminal(), inv.err());
      status.Show("waiting for " + inv.String("for") + " on run " + in.run_id + " after event " +
                  std::to_string(in.after_event_id) + " since " + ClockNow());
      return vs.WaitForEvents(Context::Background(), in);
    }();
    TRY_ASSIGN(auto result, std::move(waited));
    protocol::Data data;
    data.SetString("run_id", in.run_id);
    // A timeout is an ordinary result with woke set to false, not an error, so scripts should test
    // this field.
    data.SetBool("woke", result.woke);
    data.SetInt("next_event_id", result.next_event_id);
    data.SetJson("events", protocol::ToJsonListOrNull(result.events));
    std::string text;
    for (const auto& e : result.events)
      text += std::to_string(e.event_id) + "\t" + e.type + "\t" + e.task_id + "\t" + e.summary + "\n";
    // On a timeout this line replaces the event text and names the id to continue from.
    if (!result.woke) text = "wait timed out after event " + std::to_string(result.next_event_id) + "\n";
    return inv.Emit(data, text);
  };
  return cmd;
}

}  // namespace cli::vantry
