#include "cli/inbox/thread_command.h"

#include "cli/frame/database.h"
#include "cli/frame/inputs.h"
#include "cli/inbox/artifact_flags.h"
#include "protocol/cli_error.h"

namespace cli::inbox {

Result<std::string> requireAgent(std::string agent, const char* missing_message) {
  if (store::IsBlank(agent)) return Fail(protocol::InvalidInput(missing_message));
  return agent;
}

Result<MessageContent> resolveMessageContent(const Invocation& inv) {
  auto body = resolveBodyValue(inv.String("body"), inv.String("body-file"));
  if (!body) return Fail(body.error());
  auto artifacts = resolveArtifactFlags(inv);
  if (!artifacts) return Fail(artifacts.error());
  return MessageContent{std::move(*body), std::move(*artifacts)};
}

Status runThreadOperation(Invocation& inv, const ThreadOperation& op,
                          const std::function<std::string(const store::ThreadMessage&)>& text) {
  auto db = openInboxDB(inv.db_path());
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
