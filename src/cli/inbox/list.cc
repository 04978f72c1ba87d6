/*
 * Turns the filter flags into one store::ListInput that serves two queries: ListThreads fetches
 * the rows up to the limit, and CountThreads can count the matches of the same input when
 * EmitThreadList asks how many there are.
 */
#include "cli/frame/inputs.h"
#include "cli/inbox/commands.h"
#include "cli/inbox/thread_lines.h"
#include "store/inbox/inbox_store.h"
#include "store/vocabulary.h"

namespace cli::inbox {

std::unique_ptr<Command> NewListCommand() {
  auto cmd = std::make_unique<Command>("list", "List threads with filters");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->reads_only = true;
  cmd->String("agent", "Assigned agent filter shortcut")
      .String("status", "Comma-separated status filter")
      .Choices("status", store::kThreadStatuses, ChoiceRule::List)
      .String("created-by", "Created-by filter")
      .String("assigned-to", "Assigned-to filter")
      .Int("limit", "Maximum number of threads", 20);
  cmd->action = [](Invocation& inv) -> Status {
    std::string agent = ActingAgent(inv);
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::InboxStore inbox(db);
    store::ListInput input;
    input.agent = agent;
    input.statuses = SplitCommaList(inv.String("status"));
    input.created_by = inv.String("created-by");
    input.assigned_to = inv.String("assigned-to");
    input.limit = inv.Int("limit");
    TRY_ASSIGN(auto threads, inbox.ListThreads(input));
    // The counting callback holds `inbox` and `input` by reference, and both are locals of this
    // action, so it may be called only until the action returns and must not be stored for later.
    return EmitThreadList(inv, threads, ThreadLineStyle::StatusAssigneeSubject,
                          [&](int64_t cap) { return inbox.CountThreads(input, cap); });
  };
  return cmd;
}

}  // namespace cli::inbox
