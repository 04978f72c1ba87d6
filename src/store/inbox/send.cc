// Sending: a new thread with its first directed message, or one more message
// on an open thread, which then belongs to the recipient. Either way exactly
// one message, its artifacts and one event are written in one transaction.
#include <optional>

#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"
#include "store/inbox/inbox_store.h"
#include "store/stored_json.h"
#include "store/thread_write.h"

namespace store {

// The input is taken by value and its body moved into the message, so that a
// large body is not held twice.
Result<ThreadMessage> InboxStore::Send(SendInput input) {
  if (!input.thread_id.empty()) {
    auto existing = SelectThread(db_, input.thread_id);
    if (existing) return AppendThreadMessage(*existing, std::move(input));
    if (!existing.error().Is(ErrorKind::ThreadNotFound)) return Fail(existing.error());
  }
  return CreateThread(std::move(input));
}

Result<ThreadMessage> InboxStore::CreateThread(SendInput input) {
  TRY_ASSIGN(Time now, db_.Now());
  Thread thread;
  thread.thread_id = DefaultId(input.thread_id, "thr");
  thread.run_id = DefaultId(input.run_id, "run");
  thread.task_id = DefaultId(input.task_id, "task");
  thread.subject = input.subject;
  thread.created_by = input.from_agent;
  thread.assigned_to = input.to_agent;
  thread.status = "pending";
  thread.priority = DefaultString(input.priority, "normal");
  thread.created_at = now;
  thread.updated_at = now;

  TRY_ASSIGN(auto payload, ValidateAndNormalizeJson("payload-json", input.payload_json));
  Message message{.message_id = NewId("msg"),
                  .thread_id = thread.thread_id,
                  .from_agent = input.from_agent,
                  .to_agent = input.to_agent,
                  .kind = DefaultString(input.kind, "task"),
                  .summary = DefaultString(input.summary, input.subject),
                  .body = std::move(input.body),
                  .payload_json = payload,
                  .created_at = now,
                  .artifacts = {}};
  thread.latest_message_id = message.message_id;

  std::optional<Thread> raced;
  {
    TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin send transaction");
    // Send looked for a named thread outside the transaction; another sender
    // may have created it since. Then this message joins that thread instead
    // of failing on the duplicate key.
    if (!input.thread_id.empty()) {
      auto found = SelectThread(db_, thread.thread_id);
      if (found) {
        raced = std::move(*found);
      } else if (!found.error().Is(ErrorKind::ThreadNotFound)) {
        return Fail(found.error());
      }
    }
    if (!raced) {
      TRY_ASSIGN(auto started, StartThread(tx, std::move(thread), std::move(message), input.artifacts));
      TRY(tx.Commit(), "commit send transaction");
      return started;
    }
  }  // the transaction that found the raced thread rolls back here
  input.body = std::move(message.body);
  return AppendThreadMessage(*raced, std::move(input));
}

Result<ThreadMessage> InboxStore::AppendThreadMessage(const Thread& existing, SendInput input) {
  TRY_ASSIGN(Time now, db_.Now());
  std::string message_id = NewId("msg");
  TRY_ASSIGN(auto payload, ValidateAndNormalizeJson("payload-json", input.payload_json));

  TRY_ASSIGN(auto open, BeginOnOpenThread(db_, existing.thread_id, "append"));
  Thread& thread = open.thread;
  // Appending hands the thread to the recipient; without one it stays with
  // its current assignee.
  thread.assigned_to = DefaultString(input.to_agent, thread.assigned_to);
  Message message{.message_id = message_id,
                  .thread_id = thread.thread_id,
                  .from_agent = input.from_agent,
                  .to_agent = thread.assigned_to,
                  .kind = DefaultString(input.kind, "task"),
                  .summary = DefaultString(input.summary, thread.subject),
                  .body = std::move(input.body),
                  .payload_json = payload,
                  .created_at = now,
                  .artifacts = {}};
  return CommitThreadMessage(
      open,
      WriteThreadMessage(open.tx, thread, std::move(message), input.artifacts, thread.status, "thread_message_sent"),
      "append");
}

}  // namespace store
