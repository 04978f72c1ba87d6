/*
 * Builds the command that records an answer to a task's blocked question. The action settles the
 * body first, then opens the database and hands run, task, body and payload to the store in one
 * call. The task, attempt, thread and message that come back fill both the JSON data and the
 * one-line confirmation.
 */
#include "cli/frame/inputs.h"
#include "cli/vantry/commands.h"
#include "cli/vantry/output.h"
#include "store/vantry/vantry_store.h"

namespace cli::vantry {

std::unique_ptr<Command> NewAnswerCommand() {
  auto cmd = std::make_unique<Command>("answer", "Answer the active blocked question for a task");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->Required("run", "Run ID")
      .Required("task", "Task ID")
      .Text("body", "Answer body")
      .String("body-file", "Read answer body from file (at most 16 MiB)")
      .Text("payload-json", "Structured payload JSON string")
      .Examples(
          "# see the open questions, then answer one\n"
          "vantry blocked --run R1\n"
          "vantry answer --run R1 --task draft --body \"Use version 2.4.0\"");
  cmd->action = [](Invocation& inv) -> Status {
    // Resolved before the database is opened, so a body that cannot be resolved ends the command
    // with no connection made and nothing recorded.
    TRY_ASSIGN(auto body, ResolveBodyValue(inv.String("body"), inv.String("body-file")));
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    TRY_ASSIGN(auto result, vs.AnswerTask({.run_id = inv.String("run"),
                                           .task_id = inv.String("task"),
                                           .body = body,
                                           .payload_json = inv.String("payload-json")}));
    protocol::Data data;
    SetAttemptThreadData(data, result.task, result.attempt, result.thread, result.message);
    return inv.Emit(data, "answered task " + result.task.task_id + " on thread " + result.thread.thread_id + "\n");
  };
  return cmd;
}

}  // namespace cli::vantry
