#include "base/poll.h"
#include "cli/frame/inputs.h"
#include "cli/inbox/commands.h"
#include "cli/inbox/wait_timeout.h"
#include "store/inbox_store.h"

namespace cli::inbox {

std::unique_ptr<Command> NewWaitReplyCommand() {
  auto cmd = std::make_unique<Command>("wait-reply", "Block until a reply-like message appears in a thread");
  cmd->Required("thread", "Thread ID")
      .String("after-message", "Resume after a known message ID")
      .Int64("after-event", "Resume after a known event ID")
      .String("kinds", "Comma-separated message kinds to wake on", "answer,control,result")
      .Int("timeout-seconds", "Maximum time to wait; 0 waits forever")
      .Examples(
          "# after asking a question: block until the answer comes\n"
          "inbox --agent bob wait-reply --thread thr_0123\n"
          "# give up after ten minutes (exit 10)\n"
          "inbox --agent bob wait-reply --thread thr_0123 --timeout-seconds 600");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::InboxStore inbox(db);
    store::WaitReplyInput input;
    input.thread_id = inv.String("thread");
    input.after_message_id = inv.String("after-message");
    input.after_event_id = inv.Int("after-event");
    input.kinds = SplitCommaList(inv.String("kinds"));
    input.agent = inv.String("agent");
    input.timeout = WaitTimeout(inv);
    auto waited = [&] {
      StatusLine status(inv.terminal(), inv.err());
      status.Show("waiting for a reply (" + inv.String("kinds") + ") on thread " + input.thread_id + " since " +
                  ClockNow());
      return inbox.WaitReply(Context::Background(), input);
    }();
    TRY_ASSIGN(auto result, std::move(waited));
    if (!result.woke) return Fail(NoMatchingWorkError("no matching reply before timeout"));

    protocol::Data data;
    data.SetBool("woke", true);
    data.SetInt("next_event_id", result.next_event_id);
    data.SetJson("message", protocol::ToJson(result.message));
    return inv.Emit(data, "reply received on thread " + result.message.thread_id + " at event " +
                              std::to_string(result.next_event_id) + "\n");
  };
  return cmd;
}

}  // namespace cli::inbox
