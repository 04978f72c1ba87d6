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
      .Int("timeout-seconds", "Maximum time to wait; 0 waits forever");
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
    TRY_ASSIGN(auto result, inbox.WaitReply(Context::Background(), input));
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
