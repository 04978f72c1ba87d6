/*
 * Builds a ReplyInput from the flags and gives it to RunThreadOperation, which runs the store's
 * ReplyToThread and prints the line made by the last lambda. The sender and the content are
 * settled first, so a missing agent or content that cannot be resolved ends the command before the
 * database is opened.
 */
#include "base/strings.h"
#include "cli/inbox/artifact_flags.h"
#include "cli/inbox/commands.h"
#include "cli/inbox/thread_command.h"
#include "store/vocabulary.h"

namespace cli::inbox {

std::unique_ptr<Command> NewReplyCommand() {
  auto cmd = std::make_unique<Command>("reply", "Reply inside an existing thread");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->String("from", "Replying agent")
      .Required("to", "Receiving agent")
      .Required("thread", "Thread ID")
      .String("kind", "Reply kind", "answer")
      .Required("summary", "Short reply summary")
      .Text("body", "Reply body")
      .String("body-file", "Read reply body from file (at most 16 MiB)")
      .Text("payload-json", "Structured payload JSON string")
      .Choices("kind", store::kMessageKinds, ChoiceRule::Offered);
  AddArtifactFlags(*cmd);
  cmd->action = [](Invocation& inv) -> Status {
    // --from has its own name, so the global --agent is a separate value; a
    // blank --from counts as not given, as it does for send.
    std::string from_flag = inv.String("from");
    // `--from "  " --agent bob` replies as bob. If both are blank, the error names both flags.
    TRY_ASSIGN(auto from, RequireAgent(IsBlank(from_flag) ? inv.String("agent") : from_flag, "from agent is required", "--from or --agent"));
    TRY_ASSIGN(auto content, ResolveMessageContent(inv));
    // The members are filled by position and several neighbours are plain strings, so this order
    // must follow ReplyInput's declaration: two swapped strings would still compile.
    store::ReplyInput input{inv.String("thread"),  from,         inv.String("to"),           inv.String("kind"),
                            inv.String("summary"), content.body, inv.String("payload-json"), content.artifacts};
    return RunThreadOperation(
        inv, input.thread_id, [&](store::InboxStore& inbox) { return inbox.ReplyToThread(input); },
        [](const store::ThreadMessage& r) { return "replied on thread " + r.thread.thread_id + "\n"; });
  };
  return cmd;
}

}  // namespace cli::inbox
