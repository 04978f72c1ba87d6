// Progress and completion: the lease holder reports progress or a blocking
// question, and finishes the thread as done or failed; anyone may reply on or
// cancel an open thread. Each operation reads the thread inside its own
// transaction, so a thread finished by one process is refused as terminal to
// a late writer, and writes exactly one message and one event.
#include <string>

#include "store/inbox_store.h"
#include "store/inbox_thread_write.h"
#include "base/json_text.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"
#include "store/primitives.h"

namespace store {
namespace {

// Only a lease still marked as held is stamped, so an earlier release time is never overwritten.
// Matching no row is still success, which lets a thread nobody has claimed be cancelled.
Status ReleaseLease(db::Db& tx, std::string_view thread_id, const Time& now, std::string_view context) {
  auto released =
      tx.Execute("UPDATE leases SET released_at = ? WHERE thread_id = ? AND released_at IS NULL", FormatTime(now),
                 thread_id);
  if (!released) return Fail(Wrap(context, released.error()));
  return {};
}

}  // namespace

// The status is read after the transaction begins, so no other writer can finish the thread
// between this check and the caller's writes. On success the open transaction moves to the caller
// inside OpenThread; on an early return it is dropped here and rolls back.
Result<OpenThread> BeginOnOpenThread(db::Db& db, std::string_view thread_id, std::string_view op) {
  auto tx = db::Tx::Begin(db);
  if (!tx) return Fail(Wrap("begin " + std::string(op) + " transaction", tx.error()));
  auto thread = SelectThread(db, thread_id);
  if (!thread) return Fail(thread.error());
  if (IsTerminalStatus(thread->status))
    return Fail(KindError(ErrorKind::InvalidState, "thread " + thread->thread_id + " is already terminal"));
  return OpenThread{std::move(*tx), std::move(*thread)};
}

// Takes the outcome of the writes, not the writes themselves: a failed one is passed through
// without a commit, and the transaction rolls back when the caller's OpenThread goes out of scope.
// A failed commit replaces the written message with an error.
Result<ThreadMessage> CommitThreadMessage(OpenThread& open, Result<ThreadMessage> written, std::string_view op) {
  if (!written) return written;
  if (auto st = open.tx.Commit(); !st) return Fail(Wrap("commit " + std::string(op) + " transaction", st.error()));
  return written;
}

// Leaves the commit to the caller, so a failure at a later step also undoes the earlier ones. The
// assignee is taken from the thread passed in: a caller that wants to reassign, as appending does,
// changes that field first.
Result<ThreadMessage> WriteThreadMessage(db::Db& tx, Thread thread, Message message,
                                         const std::vector<ArtifactInput>& artifacts, std::string_view status,
                                         std::string_view event_type) {
  // This refers into the message, which therefore must not be moved from before the final return.
  const Time& now = message.created_at;
  if (auto st = InsertMessage(tx, message); !st) return Fail(st.error());
  auto stored = InsertArtifacts(tx, message.message_id, artifacts, now);
  if (!stored) return Fail(stored.error());
  message.artifacts = std::move(*stored);
  if (auto st = UpdateThreadState(tx, thread.thread_id, status, thread.assigned_to, message.message_id, now); !st)
    return Fail(st.error());
  EventInput event{thread.run_id,     thread.task_id,  thread.thread_id,     "inbox", std::string(event_type),
                   message.message_id, message.summary, message.payload_json, now};
  if (auto st = InsertEvent(tx, event); !st) return Fail(st.error());
  // The thread is the function's own copy; bringing it in line with the row just updated spares a
  // second read. Callers may pass a view of their own thread's status, so they must copy that
  // thread in, not move it.
  thread.status = std::string(status);
  thread.latest_message_id = message.message_id;
  thread.updated_at = now;
  return ThreadMessage{std::move(thread), std::move(message)};
}

Result<ThreadMessage> InboxStore::UpdateThreadStatus(const UpdateInput& input) {
  const Time now = NowUtc();
  const std::string message_id = NewId("msg");
  auto payload = ValidateAndNormalizeJson("payload-json", input.payload_json);
  if (!payload) return Fail(payload.error());
  // Checked before the transaction starts, so bad input never takes the write lock. The status
  // also becomes part of the event type below, so a newly accepted value brings a new event type
  // with it.
  if (input.status != "in_progress" && input.status != "blocked")
    return Fail(KindError(ErrorKind::InvalidInput, "unsupported update status " + Quote(input.status)));

  auto open = BeginOnOpenThread(db_, input.thread_id, "update");
  if (!open) return Fail(open.error());
  Thread& thread = open->thread;
  // Checked inside the transaction, so the lease cannot pass to another agent before the message
  // is written.
  if (auto held = RequireActiveLease(db_, thread.thread_id, input.agent, now); !held) return Fail(held.error());

  // The message goes to the thread's creator. For example, "blocked" gives a message of kind
  // "question" and the event "thread_blocked", while "in_progress" gives "progress" and
  // "thread_in_progress".
  Message message{message_id,    thread.thread_id, input.agent, thread.created_by,
                  input.status == "blocked" ? "question" : "progress",
                  input.summary, input.body,       *payload,    now, {}};
  return CommitThreadMessage(*open,
                WriteThreadMessage(db_, thread, std::move(message), input.artifacts, input.status,
                                   "thread_" + input.status),
                "update");
}

// Needs no lease and keeps both status and assignee: naming a recipient addresses the message but
// does not hand over the thread, unlike a send to an open thread. The default kind "answer" is one
// that WaitReply wakes on when no kinds are given.
Result<ThreadMessage> InboxStore::ReplyToThread(const ReplyInput& input) {
  const Time now = NowUtc();
  const std::string message_id = NewId("msg");
  auto payload = ValidateAndNormalizeJson("payload-json", input.payload_json);
  if (!payload) return Fail(payload.error());

  auto open = BeginOnOpenThread(db_, input.thread_id, "reply");
  if (!open) return Fail(open.error());
  Thread& thread = open->thread;
  Message message{message_id,    thread.thread_id, input.from_agent, input.to_agent, DefaultString(input.kind, "answer"),
                  input.summary, input.body,       *payload,         now,            {}};
  return CommitThreadMessage(*open,
                WriteThreadMessage(db_, thread, std::move(message), input.artifacts, thread.status, "thread_replied"),
                "reply");
}

Result<ThreadMessage> InboxStore::CompleteThread(const CompleteInput& input) {
  const Time now = NowUtc();
  const std::string message_id = NewId("msg");
  auto payload = ValidateAndNormalizeJson("payload-json", input.payload_json);
  if (!payload) return Fail(payload.error());

  auto open = BeginOnOpenThread(db_, input.thread_id, "complete");
  if (!open) return Fail(open.error());
  Thread& thread = open->thread;
  if (auto held = RequireActiveLease(db_, thread.thread_id, input.agent, now); !held) return Fail(held.error());

  // With the failed flag set, the thread becomes "failed" and the event "thread_failed"; otherwise
  // "done" and "thread_done". The message kind is "result" either way, so a default wait for
  // replies wakes on failure too.
  const std::string status = input.failed ? "failed" : "done";
  Message message{message_id,    thread.thread_id, input.agent, thread.created_by, "result",
                  input.summary, input.body,       *payload,    now,               {}};
  auto written = WriteThreadMessage(db_, thread, std::move(message), input.artifacts, status, "thread_" + status);
  if (written) {
    // The lease ends in the same transaction as the thread. If the release fails, returning here
    // skips the commit, so the result message and the new status are undone as well.
    if (auto st = ReleaseLease(db_, thread.thread_id, now, "release lease"); !st) return Fail(st.error());
  }
  return CommitThreadMessage(*open, std::move(written), "complete");
}

// No lease is required, so an agent other than the holder can stop the work. The message is
// addressed to the current assignee with kind "control", which a default WaitReply also wakes on.
Result<ThreadMessage> InboxStore::CancelThread(const CancelInput& input) {
  const Time now = NowUtc();
  const std::string message_id = NewId("msg");

  auto open = BeginOnOpenThread(db_, input.thread_id, "cancel");
  if (!open) return Fail(open.error());
  Thread& thread = open->thread;
  // An empty reason gives the summary "thread cancelled" and an empty body; otherwise the reason
  // fills both. The input has no payload, so a fixed empty JSON object is stored and nothing needs
  // validating.
  Message message{message_id,
                  thread.thread_id,
                  input.agent,
                  thread.assigned_to,
                  "control",
                  DefaultString(input.reason, "thread cancelled"),
                  input.reason,
                  "{}",
                  now,
                  {}};
  auto written = WriteThreadMessage(db_, thread, std::move(message), input.artifacts, "cancelled", "thread_cancelled");
  if (written) {
    if (auto st = ReleaseLease(db_, thread.thread_id, now, "release lease on cancel"); !st) return Fail(st.error());
  }
  return CommitThreadMessage(*open, std::move(written), "cancel");
}

}  // namespace store
