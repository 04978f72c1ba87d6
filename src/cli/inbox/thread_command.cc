/*
 * Holds the shared steps of commands that change one thread. Callers such as reply and update
 * settle the agent and content first, then RunThreadOperation opens the database, completes the
 * thread ID, runs the caller's operation and emits its result; the first failing step ends the run
 * and its error is returned.
 */
#include "cli/inbox/thread_command.h"

#include "base/strings.h"
#include "cli/frame/inputs.h"
#include "cli/inbox/artifact_flags.h"
#include "cli/inbox/commands.h"
#include "protocol/to_json.h"

namespace cli::inbox {

Result<std::string> RequireAgent(std::string agent, const char* missing_message, const char* flags) {
  if (IsBlank(agent)) return Fail(MissingAgentError(missing_message, flags));
  return agent;
}

Error ClaimFailure(Error e) {
  if (e.Is(ErrorKind::LeaseConflict)) return Wrap("lease conflict", std::move(e));
  return e;
}

Result<MessageContent> ResolveMessageContent(const Invocation& inv) {
  TRY_ASSIGN(auto body, ResolveBodyValue(inv.String("body"), inv.String("body-file")));
  TRY_ASSIGN(auto artifacts, ResolveArtifactFlags(inv));
  return MessageContent{std::move(body), std::move(artifacts)};
}

Status RunThreadOperation(Invocation& inv, std::string& thread_id, const ThreadOperation& op,
                          const std::function<std::string(const store::ThreadMessage&)>& text) {
  TRY_ASSIGN(auto db, inv.OpenDatabase());
  store::InboxStore inbox(db);
  // Overwrites the caller's own field, so an operation that captured its input by reference works
  // on the full ID. This must come before op.
  TRY_ASSIGN(thread_id, inbox.ResolveThreadId(thread_id));
  TRY_ASSIGN(auto result, op(inbox));
  protocol::Data data;
  data.SetJson("thread", protocol::ToJson(result.thread));
  data.SetJson("message", protocol::ToJson(result.message));
  return inv.Emit(data, text(result));
}

}  // namespace cli::inbox
