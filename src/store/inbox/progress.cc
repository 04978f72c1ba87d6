// Progress and completion: the lease holder reports progress or a blocking
// question, and finishes the thread as done or failed; anyone may reply on or
// cancel an open thread. Each operation reads the thread inside its own
// transaction, so a thread finished by one process is refused as terminal to
// a late writer, and writes exactly one message and one event.
#include <string>

#include "base/ids.h"
#include "base/json_text.h"
#include "base/strings.h"
#include "base/time.h"
#include "store/inbox/inbox_store.h"
#include "store/stored_json.h"
#include "store/thread_write.h"

namespace store {
// Takes in_progress or blocked only. The payload and the status are checked before
// BeginOnOpenThread, so bad input is refused without starting a transaction.
Result<ThreadMessage> InboxStore::UpdateThreadStatus(const UpdateInput& input) {
  TRY_ASSIGN(const Time now, db_.Now());
  const std::string message_id = NewId("msg");
  TRY_ASSIGN(auto payload, ValidateAndNormalizeJson("payload-json", input.payload_json));
  if (input.status != "in_progress" && input.status != "blocked")
    return Fail(KindError(ErrorKind::InvalidInput, "unsupported update status " + Quote(input.status)));

  TRY_ASSIGN(auto open, BeginOnOpenThread(db_, input.thread_id, "update"));
  Thread& thread = open.thread;
  // Checked on the transaction that writes the message, and before anything is written. The same
  // `now` judges the lease and stamps the message.
  TRY(RequireActiveLease(open.tx, thread.thread_id, input.agent, now));

  // Addressed to the thread's creator. Status blocked makes a "question" and in_progress a
  // "progress"; neither is among WaitReply's default kinds, so a waiter has to name them to be
  // woken.
  Message message{.message_id = message_id,
                  .thread_id = thread.thread_id,
                  .from_agent = input.agent,
                  .to_agent = thread.created_by,
                  .kind = input.status == "blocked" ? "question" : "progress",
                  .summary = input.summary,
                  .body = input.body,
                  .payload_json = payload,
                  .created_at = now,
                  .artifacts = {}};
  // The status also names the event: blocked writes "thread_blocked".
  return CommitThreadMessage(
      open,
      WriteThreadMessage(open.tx, thread, std::move(message), input.artifacts, input.status, "thread_" + input.status),
      "update");
}

// Needs no lease, unlike an update or a completion. The recipient is the one the caller names, and
// the thread's assignee is left alone, where AppendThreadMessage would hand the thread over.
Result<ThreadMessage> InboxStore::ReplyToThread(const ReplyInput& input) {
  TRY_ASSIGN(const Time now, db_.Now());
  const std::string message_id = NewId("msg");
  TRY_ASSIGN(auto payload, ValidateAndNormalizeJson("payload-json", input.payload_json));

  TRY_ASSIGN(auto open, BeginOnOpenThread(db_, input.thread_id, "reply"));
  Thread& thread = open.thread;
  // An empty kind becomes "answer", one of the kinds WaitReply looks for by default.
  Message message{.message_id = message_id,
                  .thread_id = thread.thread_id,
                  .from_agent = input.from_agent,
                  .to_agent = input.to_agent,
                  .kind = DefaultString(input.kind, "answer"),
                  .summary = input.summary,
                  .body = input.body,
                  .payload_json = payload,
                  .created_at = now,
                  .artifacts = {}};
  // Passing the thread's own status back keeps it unchanged: a reply to a blocked thread leaves it
  // blocked until the lease holder updates it.
  return CommitThreadMessage(
      open, WriteThreadMessage(open.tx, thread, std::move(message), input.artifacts, thread.status, "thread_replied"),
      "reply");
}

// Closes the thread for its lease holder: a "result" message to the creator, the final status and
// the release of the lease share one transaction.
Result<ThreadMessage> InboxStore::CompleteThread(const CompleteInput& input) {
  TRY_ASSIGN(const Time now, db_.Now());
  const std::string message_id = NewId("msg");
  TRY_ASSIGN(auto payload, ValidateAndNormalizeJson("payload-json", input.payload_json));

  TRY_ASSIGN(auto open, BeginOnOpenThread(db_, input.thread_id, "complete"));
  Thread& thread = open.thread;
  TRY(RequireActiveLease(open.tx, thread.thread_id, input.agent, now));

  // Used twice below: a failed completion stores status "failed" and writes event "thread_failed".
  const std::string status = input.failed ? "failed" : "done";
  Message message{.message_id = message_id,
                  .thread_id = thread.thread_id,
                  .from_agent = input.agent,
                  .to_agent = thread.created_by,
                  .kind = "result",
                  .summary = input.summary,
                  .body = input.body,
                  .payload_json = payload,
                  .created_at = now,
                  .artifacts = {}};
  auto written = WriteThreadMessage(open.tx, thread, std::move(message), input.artifacts, status, "thread_" + status);
  // Release only follows a successful write. If the release itself fails, TRY returns before the
  // commit, so the thread is not closed with its lease still open. A failed write skips this and
  // goes to CommitThreadMessage as it is.
  if (written) {
    TRY(ReleaseThreadLeases(open.tx, thread.thread_id, now), "release lease");
  }
  return CommitThreadMessage(open, std::move(written), "complete");
}

// Asks for no lease and tells the assignee, not the creator. The payload is a fixed empty object,
// so there is no JSON to validate.
Result<ThreadMessage> InboxStore::CancelThread(const CancelInput& input) {
  TRY_ASSIGN(const Time now, db_.Now());
  const std::string message_id = NewId("msg");

  TRY_ASSIGN(auto open, BeginOnOpenThread(db_, input.thread_id, "cancel"));
  Thread& thread = open.thread;
  // Without a reason the summary reads "thread cancelled" and the body stays empty. Kind "control"
  // is among WaitReply's defaults, so a worker waiting on the thread wakes.
  Message message{.message_id = message_id,
                  .thread_id = thread.thread_id,
                  .from_agent = input.agent,
                  .to_agent = thread.assigned_to,
                  .kind = "control",
                  .summary = DefaultString(input.reason, "thread cancelled"),
                  .body = input.reason,
                  .payload_json = "{}",
                  .created_at = now};
  auto written =
      WriteThreadMessage(open.tx, thread, std::move(message), input.artifacts, "cancelled", "thread_cancelled");
  if (written) {
    // No agent is passed: the canceller need not be the one who holds the lease.
    TRY(ReleaseThreadLeases(open.tx, thread.thread_id, now), "release lease on cancel");
  }
  return CommitThreadMessage(open, std::move(written), "cancel");
}

}  // namespace store
