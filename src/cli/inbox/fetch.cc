/*
 * Lists threads that match an agent, a set of statuses and an unread filter, up to a limit. The
 * same filter input serves the listing and the count behind it.
 */
#include "cli/frame/inputs.h"
#include "cli/inbox/commands.h"
#include "cli/inbox/thread_lines.h"
#include "store/inbox/inbox_store.h"
#include "store/vocabulary.h"

namespace cli::inbox {

std::unique_ptr<Command> NewFetchCommand() {
  auto cmd = std::make_unique<Command>("fetch", "List candidate threads for an agent");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->reads_only = true;
  cmd->String("agent", "Assigned agent filter")
      .String("status", "Comma-separated status filter", "pending")
      .Choices("status", store::kThreadStatuses, ChoiceRule::List)
      .Int("limit", "Maximum number of threads", 20)
      .Bool("unread", "Only return threads whose latest message is unread by the agent")
      .Examples(
          "# my pending threads (or set INBOX_AGENT=bob once)\n"
          "inbox --agent bob fetch\n"
          "# threads with news for me, in any open status\n"
          "inbox --agent bob fetch --unread --status pending,claimed,in_progress,blocked");
  cmd->action = [](Invocation& inv) -> Status {
    // Unlike the commands that change a thread, this one does not insist on an agent; an empty
    // name goes on to the store as it is.
    std::string agent = ActingAgent(inv);
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::InboxStore inbox(db);
    // The status list is split at its commas, so "pending,claimed" becomes two statuses.
    store::FetchInput input{agent, SplitCommaList(inv.String("status")), inv.Int("limit"), inv.Bool("unread")};
    TRY_ASSIGN(auto threads, inbox.FetchThreads(input));
    // The count is passed as a function, leaving it to the printer to decide whether to run it and
    // with what cap.
    return EmitThreadList(inv, threads, ThreadLineStyle::StatusSubject,
                          [&](int64_t cap) { return inbox.CountThreads(store::FetchListInput(input), cap); });
  };
  return cmd;
}

}  // namespace cli::inbox
