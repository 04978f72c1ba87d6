/*
 * Builds the two commands that end a thread, which share flags, checks and the store call. The
 * only differences are the help text, the examples and a failed flag in the input, all derived
 * from the mode word.
 */
#include "cli/inbox/artifact_flags.h"
#include "cli/inbox/commands.h"
#include "cli/inbox/thread_command.h"

namespace cli::inbox {

// One command, built once per mode word: "done" and "fail". The mode word is
// the command's name and starts its output line.
std::unique_ptr<Command> NewCompleteCommand(std::string mode) {
  // Only the exact word "fail" selects failure; any other word builds the success variant under
  // that name.
  const bool failed = mode == "fail";
  auto cmd = std::make_unique<Command>(mode, failed ? "Mark a thread failed" : "Mark a thread complete");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->String("agent", "Acting agent")
      .Required("thread", "Thread ID")
      .Required("summary", "Short completion summary")
      .Text("body", "Completion body")
      .String("body-file", "Read completion body from file (at most 16 MiB)")
      .Text("payload-json", "Structured payload JSON string");
  AddArtifactFlags(*cmd);
  if (!failed)
    cmd->Examples(
        "inbox --agent bob done --thread thr_0123 --summary \"Fixed the login form\"\n"
        "# with a structured result and a file\n"
        "inbox --agent bob done --thread thr_0123 --summary \"Merged\" --payload-json '{\"commit\":\"abc123\"}' \\\n"
        "  --artifact report.md");
  // Both values are captured by copy, since the action runs after this function's parameter and
  // local are gone.
  cmd->action = [mode, failed](Invocation& inv) -> Status {
    TRY_ASSIGN(auto agent, RequireAgent(ActingAgent(inv), "agent is required"));
    // The body and the artifacts come resolved together, after the agent check.
    TRY_ASSIGN(auto content, ResolveMessageContent(inv));
    store::CompleteInput input{inv.String("thread"),       agent,  inv.String("summary"), content.body,
                               inv.String("payload-json"), failed, content.artifacts};
    // The mode word is printed as it stands, giving "done thread thr_0123" or "fail thread
    // thr_0123".
    return RunThreadOperation(
        inv, input.thread_id, [&](store::InboxStore& inbox) { return inbox.CompleteThread(input); },
        [&](const store::ThreadMessage& r) { return mode + " thread " + r.thread.thread_id + "\n"; });
  };
  return cmd;
}

}  // namespace cli::inbox
