/*
 * Sends a message into a thread, which is a new one when no thread ID is given. The sender,
 * subject, body and artifacts are checked in that order before the database is opened, so bad
 * input there ends the command without touching it. The flags then fill one SendInput, and what
 * the store returns for it is what gets printed.
 */
#include "base/strings.h"
#include "cli/frame/inputs.h"
#include "cli/inbox/artifact_flags.h"
#include "cli/inbox/commands.h"
#include "protocol/to_json.h"
#include "store/vocabulary.h"

namespace cli::inbox {
namespace {

// A blank identifier flag means "none", so a fresh ID is generated rather
// than one made of spaces.
std::string OptionalId(const Invocation& inv, std::string_view flag) {
  // Only a wholly blank value is dropped. Any other is returned as typed, with the spaces around
  // it: "   " becomes empty, while " t1 " stays " t1 ".
  std::string value = inv.String(flag);
  return IsBlank(value) ? std::string() : value;
}

}  // namespace

std::unique_ptr<Command> NewSendCommand() {
  auto cmd = std::make_unique<Command>("send", "Create a thread with an initial directed message");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->String("from", "Sending agent")
      .Required("to", "Receiving agent")
      .String("thread", "Optional thread ID override")
      .String("run", "Optional run ID override")
      .String("task", "Optional task ID override")
      .String("subject", "Thread subject")
      .String("kind", "Initial message kind", "task")
      .String("summary", "Short message summary")
      .Text("body", "Message body")
      .String("body-file", "Read message body from file (at most 16 MiB)")
      .Text("payload-json", "Structured payload JSON string")
      .String("priority", "Thread priority", "normal")
      .Choices("kind", store::kMessageKinds, ChoiceRule::Offered)
      .Choices("priority", store::kPriorities, ChoiceRule::One, std::string(store::kPriorityRefusal));
  AddArtifactFlags(*cmd);
  cmd->Quiet("Print only the thread id");
  cmd->action = [](Invocation& inv) -> Status {
    // --from wins over the global --agent, and a blank value falls through to the next: `--from ""
    // --agent bob` sends as bob.
    std::string from = inv.String("from");
    if (IsBlank(from)) from = inv.String("agent");
    if (IsBlank(from)) return Fail(MissingAgentError("from agent is required", "--from or --agent"));
    std::string thread_id = OptionalId(inv, "thread");
    // A subject is demanded only when no usable thread ID was given. With one, the check is left
    // out, because the database is not open yet and nothing here can tell whether that thread
    // exists. A blank --thread counts as none and so needs a subject.
    if (thread_id.empty() && IsBlank(inv.String("subject")))
      return Fail(InvalidInputError("subject is required when creating a new thread"));
    TRY_ASSIGN(auto body, ResolveBodyValue(inv.String("body"), inv.String("body-file")));
    TRY_ASSIGN(auto artifacts, ResolveArtifactFlags(inv));

    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::InboxStore inbox(db);
    store::SendInput input;
    input.thread_id = thread_id;
    input.run_id = OptionalId(inv, "run");
    input.task_id = OptionalId(inv, "task");
    input.subject = inv.String("subject");
    input.from_agent = from;
    input.to_agent = inv.String("to");
    input.kind = inv.String("kind");
    input.summary = inv.String("summary");
    input.body = std::move(body);
    input.payload_json = inv.String("payload-json");
    input.priority = inv.String("priority");
    input.artifacts = std::move(artifacts);
    // `input` is moved from here and must not be read afterwards. The output below uses `sent`,
    // which also carries the ID when the caller gave none.
    TRY_ASSIGN(auto sent, inbox.Send(std::move(input)));

    protocol::Data data;
    data.SetJson("thread", protocol::ToJson(sent.thread));
    data.SetJson("message", protocol::ToJson(sent.message));
    // The bare ID is passed a second time, apart from the sentence, for the --quiet form that
    // prints nothing else.
    return inv.EmitCreated(data, "created thread " + sent.thread.thread_id + "\n", sent.thread.thread_id);
  };
  return cmd;
}

}  // namespace cli::inbox
