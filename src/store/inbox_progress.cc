// Progress and completion: the lease holder reports progress or a blocking
// question, and finishes the thread as done or failed; anyone may reply on or
// cancel an open thread. Each operation reads the thread inside its own
// transaction, so a thread finished by one process is refused as terminal to
// a late writer, and writes exactly one message and one event.
#include <string>

#include "store/inbox_store.h"
#include "store/inbox_thread_write.h"
#include "store/json_text.h"

namespace store {
namespace {

Status releaseLease(db::Db& tx, std::string_view thread_id, const Time& now, std::string_view context) {
  auto released =
      tx.Execute("UPDATE leases SET released_at = ? WHERE thread_id = ? AND released_at IS NULL", formatTime(now),
                 thread_id);
  if (!released) return Fail(Wrap(context, released.error()));
  return {};
}

}  // namespace

Result<OpenThread> beginOnOpenThread(db::Db& db, std::string_view thread_id, std::string_view op) {
  auto tx = db::Tx::Begin(db);
  if (!tx) return Fail(Wrap("begin " + std::string(op) + " transaction", tx.error()));
  auto thread = selectThreadForUpdate(db, thread_id);
  if (!thread) return Fail(thread.error());
  if (isTerminalStatus(thread->status))
    return Fail(SentinelErrorf(Sentinel::InvalidState, "thread " + thread->thread_id + " is already terminal"));
  return OpenThread{std::move(*tx), std::move(*thread)};
}

Result<ThreadMessage> commitThreadMessage(OpenThread& open, Result<ThreadMessage> written, std::string_view op) {
  if (!written) return written;
  if (auto st = open.tx.Commit(); !st) return Fail(Wrap("commit " + std::string(op) + " transaction", st.error()));
  return written;
}

Result<ThreadMessage> writeThreadMessage(db::Db& tx, Thread thread, Message message,
                                         const std::vector<ArtifactInput>& artifacts, std::string_view status,
                                         std::string_view event_type) {
  const Time& now = message.created_at;
  if (auto st = insertMessage(tx, message); !st) return Fail(st.error());
  auto stored = insertArtifacts(tx, message.message_id, artifacts, now);
  if (!stored) return Fail(stored.error());
  message.artifacts = std::move(*stored);
  if (auto st = updateThreadState(tx, thread.thread_id, status, thread.assigned_to, message.message_id, now); !st)
    return Fail(st.error());
  EventInput event{thread.run_id,     thread.task_id,  thread.thread_id,     "inbox", std::string(event_type),
                   message.message_id, message.summary, message.payload_json, now};
  if (auto st = insertEvent(tx, event); !st) return Fail(st.error());
  thread.status = std::string(status);
  thread.latest_message_id = message.message_id;
  thread.updated_at = now;
  return ThreadMessage{std::move(thread), std::move(message)};
}

Result<ThreadMessage> InboxStore::UpdateThreadStatus(const UpdateInput& input) {
  const Time now = nowUTC();
  const std::string message_id = newID("msg");
  auto payload = validateAndNormalizeJSON("payload-json", input.payload_json);
  if (!payload) return Fail(payload.error());
  if (input.status != "in_progress" && input.status != "blocked")
    return Fail(SentinelErrorf(Sentinel::InvalidInput, "unsupported update status " + Quote(input.status)));

  auto open = beginOnOpenThread(db_, input.thread_id, "update");
  if (!open) return Fail(open.error());
  Thread& thread = open->thread;
  if (auto held = requireActiveLease(db_, thread.thread_id, input.agent, now); !held) return Fail(held.error());

  Message message{message_id,    thread.thread_id, input.agent, thread.created_by,
                  input.status == "blocked" ? "question" : "progress",
                  input.summary, input.body,       *payload,    now, {}};
  return commitThreadMessage(*open,
                writeThreadMessage(db_, thread, std::move(message), input.artifacts, input.status,
                                   "thread_" + input.status),
                "update");
}

Result<ThreadMessage> InboxStore::ReplyToThread(const ReplyInput& input) {
  const Time now = nowUTC();
  const std::string message_id = newID("msg");
  auto payload = validateAndNormalizeJSON("payload-json", input.payload_json);
  if (!payload) return Fail(payload.error());

  auto open = beginOnOpenThread(db_, input.thread_id, "reply");
  if (!open) return Fail(open.error());
  Thread& thread = open->thread;
  Message message{message_id,    thread.thread_id, input.from_agent, input.to_agent, defaultString(input.kind, "answer"),
                  input.summary, input.body,       *payload,         now,            {}};
  return commitThreadMessage(*open,
                writeThreadMessage(db_, thread, std::move(message), input.artifacts, thread.status, "thread_replied"),
                "reply");
}

Result<ThreadMessage> InboxStore::CompleteThread(const CompleteInput& input) {
  const Time now = nowUTC();
  const std::string message_id = newID("msg");
  auto payload = validateAndNormalizeJSON("payload-json", input.payload_json);
  if (!payload) return Fail(payload.error());

  auto open = beginOnOpenThread(db_, input.thread_id, "complete");
  if (!open) return Fail(open.error());
  Thread& thread = open->thread;
  if (auto held = requireActiveLease(db_, thread.thread_id, input.agent, now); !held) return Fail(held.error());

  const std::string status = input.failed ? "failed" : "done";
  Message message{message_id,    thread.thread_id, input.agent, thread.created_by, "result",
                  input.summary, input.body,       *payload,    now,               {}};
  auto written = writeThreadMessage(db_, thread, std::move(message), input.artifacts, status, "thread_" + status);
  if (written) {
    if (auto st = releaseLease(db_, thread.thread_id, now, "release lease"); !st) return Fail(st.error());
  }
  return commitThreadMessage(*open, std::move(written), "complete");
}

Result<ThreadMessage> InboxStore::CancelThread(const CancelInput& input) {
  const Time now = nowUTC();
  const std::string message_id = newID("msg");

  auto open = beginOnOpenThread(db_, input.thread_id, "cancel");
  if (!open) return Fail(open.error());
  Thread& thread = open->thread;
  Message message{message_id,
                  thread.thread_id,
                  input.agent,
                  thread.assigned_to,
                  "control",
                  defaultString(input.reason, "thread cancelled"),
                  input.reason,
                  "{}",
                  now,
                  {}};
  auto written = writeThreadMessage(db_, thread, std::move(message), input.artifacts, "cancelled", "thread_cancelled");
  if (written) {
    if (auto st = releaseLease(db_, thread.thread_id, now, "release lease on cancel"); !st) return Fail(st.error());
  }
  return commitThreadMessage(*open, std::move(written), "cancel");
}

}  // namespace store
