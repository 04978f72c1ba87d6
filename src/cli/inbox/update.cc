/*
 * Appends a status update to a thread. The action settles the agent and then the message content,
 * packs them with the flags into an UpdateInput, and lets RunThreadOperation open the database,
 * call UpdateThreadStatus and print the outcome. A missing agent is therefore reported ahead of a
 * bad body or artifact, and both ahead of any database error.
 */
#include "cli/inbox/artifact_flags.h"
#include "cli/inbox/commands.h"
#include "cli/inbox/thread_command.h"
#include "store/vocabulary.h"

namespace cli::inbox {

std::unique_ptr<Command> NewUpdateCommand() {
  auto cmd = std::make_unique<Command>("update", "Append a progress or blocked update to a thread");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->String("agent", "Updating agent")
      .Required("thread", "Thread ID")
      .Required("status", "New status: in_progress or blocked")
      .Choices("status", store::kUpdateStatuses, ChoiceRule::Offered, "unsupported update status {}")
      .Required("summary", "Short update summary")
      .Text("body", "Update body")
      .String("body-file", "Read update body from file (at most 16 MiB)")
      .Text("payload-json", "Structured payload JSON string")
      .Examples(
          "# say you are on it\n"
          "inbox --agent bob update --thread thr_0123 --status in_progress --summary \"Reproduced the bug\"\n"
          "# ask the leader a question; wait for the answer with `inbox wait-reply`\n"
          "inbox --agent bob update --thread thr_0123 --status blocked --summary \"Which API version?\"");
  AddArtifactFlags(*cmd);
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto agent, RequireAgent(ActingAgent(inv), "agent is required"));
    TRY_ASSIGN(auto content, ResolveMessageContent(inv));
    // Filled by position: the order must match UpdateInput's members, and the compiler would not
    // notice two strings that changed places.
    store::UpdateInput input{inv.String("thread"),  agent,        inv.String("status"),
                             inv.String("summary"), content.body, inv.String("payload-json"),
                             content.artifacts};
    // `input` is captured by reference so that the store sees the thread ID after
    // RunThreadOperation has completed it.
    return RunThreadOperation(
        inv, input.thread_id, [&](store::InboxStore& inbox) { return inbox.UpdateThreadStatus(input); },
        [](const store::ThreadMessage& r) {
          // The status comes from the thread the store returned, not from the flag, so the line
          // tells what was recorded.
          return "updated thread " + r.thread.thread_id + " to " + r.thread.status + "\n";
        });
  };
  return cmd;
}

}  // namespace cli::inbox
