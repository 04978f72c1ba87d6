#include "cli/inbox/thread_command.h"

#include "cli/frame/inputs.h"
#include "cli/inbox/artifact_flags.h"
#include "base/strings.h"

namespace cli::inbox {

Result<std::string> RequireAgent(std::string agent, const char* missing_message) {
  if (IsBlank(agent)) return Fail(InvalidInputError(missing_message));
  return agent;
}

Result<MessageContent> ResolveMessageContent(const Invocation& inv) {
  auto body = ResolveBodyValue(inv.String("body"), inv.String("body-file"));
  if (!body) return Fail(body.error());
  auto artifacts = ResolveArtifactFlags(inv);
  if (!artifacts) return Fail(artifacts.error());
  return MessageContent{std::move(*body), std::move(*artifacts)};
}

Status RunThreadOperation(Invocation& inv, const ThreadOperation& op,
                          const std::function<std::string(const store::ThreadMessage&)>& text) {
  auto db = inv.OpenDatabase();
  if (!db) return Fail(db.error());
  store::InboxStore inbox(*db);
  auto result = op(inbox);
  if (!result) return Fail(result.error());
  protocol::Data data;
  data.SetJson("thread", protocol::ToJson(result->thread));
  data.SetJson("message", protocol::ToJson(result->message));
  return inv.Emit(data, text(*result));
}

}  // namespace cli::inbox
