// Pieces shared by the inbox commands that act on one thread and answer with
// the changed thread and the message they wrote.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/frame/command.h"
#include "store/inbox/inbox_store.h"

namespace cli::inbox {

// The acting agent as given, or `missing_message` as invalid input when it is
// empty or blank, with the flags that give it and INBOX_AGENT.
Result<std::string> RequireAgent(std::string agent, const char* missing_message, const char* flags = "--agent");

// A failed claim as the claiming commands show it: a lease conflict reads
// "lease conflict: <who holds it until when>"; other errors are unchanged.
Error ClaimFailure(Error e);

// A message's body (--body / --body-file) and its artifact flags, checked in
// that order.
struct MessageContent {
  std::string body;
  std::vector<store::ArtifactInput> artifacts;
};
Result<MessageContent> ResolveMessageContent(const Invocation& inv);

// Opens the database, completes `thread_id` (the input's, as typed: a
// unique prefix names its thread), runs one store operation on it and
// prints the result: `thread` and `message` under --json, else the line
// `text` makes.
using ThreadOperation = std::function<Result<store::ThreadMessage>(store::InboxStore&)>;
Status RunThreadOperation(Invocation& inv, std::string& thread_id, const ThreadOperation& op,
                          const std::function<std::string(const store::ThreadMessage&)>& text);

}  // namespace cli::inbox
