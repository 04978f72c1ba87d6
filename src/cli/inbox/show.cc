#include "base/strings.h"
#include "cli/inbox/commands.h"
#include "store/inbox_store.h"

namespace cli::inbox {

std::unique_ptr<Command> NewShowCommand() {
  auto cmd = std::make_unique<Command>("show", "Show one thread with message history");
  cmd->Required("thread", "Thread ID").Bool("mark-read", "Advance the caller's read cursor to the latest message");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    std::string agent = inv.String("agent");
    bool mark_read = inv.Bool("mark-read");
    if (mark_read && IsBlank(agent)) return Fail(InvalidInputError("agent is required when using --mark-read"));
    store::InboxStore inbox(db);
    TRY_ASSIGN(auto detail, inbox.GetThreadForAgent(inv.String("thread"), agent,
                                                    mark_read ? store::MarkRead::Yes : store::MarkRead::No));

    const auto& t = detail.thread;
    std::string text = t.thread_id + "\t" + t.status + "\t" + t.subject + "\n";
    for (const auto& m : detail.messages) {
      text += "- " + m.message_id + "\t" + m.kind + "\t" + m.summary + "\n";
      for (const auto& a : m.artifacts) text += "  artifact\t" + a.kind + "\t" + a.path + "\n";
    }
    protocol::Data data;
    data.SetJson("thread", protocol::ToJson(t));
    data.SetJson("messages", protocol::ToJson(detail.messages));
    return inv.Emit(data, text);
  };
  return cmd;
}

}  // namespace cli::inbox
