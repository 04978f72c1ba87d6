/*
 * Puts a message into a thread as one unit: the message row, its artifact rows, the thread's new
 * state and an event. StartThread and WriteThreadMessage share that core; one inserts the thread
 * row first, the other updates it afterwards. They leave the commit to the caller, so a failure
 * partway is undone only by rollback. For an existing thread, BeginOnOpenThread hands out a
 * transaction, the write uses it, and CommitThreadMessage ends it. RescueNoticePayload and
 * RescueExplanation are the two ends of one JSON format.
 */
#include "store/thread_write.h"

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/strings.h"
#include "store/stored_json.h"
#include "store/vocabulary.h"

namespace store {
namespace {

// Fills message.artifacts with the rows as stored, so the caller's message changes too. The
// artifacts take their message id and time from the message.
Status InsertMessageWithArtifacts(db::Tx& tx, Message& message, const std::vector<ArtifactInput>& artifacts) {
  TRY(InsertMessage(tx, message));
  TRY_ASSIGN(message.artifacts, InsertArtifacts(tx, message.message_id, artifacts, message.created_at));
  return {};
}

// The "inbox" event of a message written into a thread.
EventInput ThreadEvent(const Thread& thread, const Message& message, std::string_view event_type) {
  return EventInput{.run_id = thread.run_id,
                    .task_id = thread.task_id,
                    .thread_id = thread.thread_id,
                    .source = "inbox",
                    .event_type = std::string(event_type),
                    .message_id = message.message_id,
                    .summary = message.summary,
                    .payload_json = message.payload_json,
                    .created_at = message.created_at};
}

// For a cancelled thread, what its late worker is told after "thread ... is
// already terminal": who cancelled it and why, or, for a rescue, where its
// task went on; empty for any other thread. Reading the closing message
// costs one lookup, and only on this refusal.
std::string RescueExplanation(db::Db& db, const Thread& thread) {
  if (thread.status != "cancelled" || thread.latest_message_id.empty()) return "";
  auto stmt = db.Query("SELECT kind, from_agent, summary, payload_json FROM messages WHERE message_id = ?",
                       thread.latest_message_id);
  // A failed lookup only shortens the refusal; the caller still reports the thread as terminal.
  if (!stmt) return "";
  struct Closing {
    std::string kind, from, summary, payload;
  };
  auto row = stmt->One([](db::Row& r) {
    Closing c;
    c.kind = r.Text();
    c.from = r.Text();
    c.summary = r.Text();
    c.payload = r.Text();
    return c;
  });
  if (!row || !*row || (*row)->kind != "control") return "";
  const Closing& closing = **row;
  // From "lead" with summary "duplicate", the full refusal reads "thread t1 is already terminal:
  // it was cancelled by lead (duplicate)".
  const std::string cancelled_by =
      ": it was cancelled by " + closing.from + (closing.summary.empty() ? "" : " (" + closing.summary + ")");
  if (closing.from != "vantry") return cancelled_by;
  // With exceptions off, bad JSON parses to a discarded value, which fails the is_object() test
  // below.
  const auto payload = nlohmann::json::parse(DecodableJson(closing.payload), nullptr, false);
  // The payload is ours, but anyone can send a control message as "vantry":
  // members of the wrong type make the explanation the plain one.
  try {
    // value() gives the default for a missing key but throws for a wrong type, so "rescued": "yes"
    // ends in the catch. It also throws on a non-object, so is_object() has to come first.
    if (!payload.is_object() || !payload.value("rescued", false)) return cancelled_by;
    std::string text = ": its task was rescued by vantry (" + payload.value("reason", std::string("stalled")) +
                       ") and continues as attempt " + std::to_string(payload.value("new_attempt_no", int64_t{0}));
    const std::string branch = payload.value("previous_branch", std::string());
    if (!branch.empty()) text += "; your branch " + branch + " stays";
    return text;
  } catch (const nlohmann::json::exception&) {
    return cancelled_by;
  }
}

}  // namespace

// The keys must match those RescueExplanation reads: a renamed key would silently fall back to its
// default there, and without "rescued" the rescue would read as a plain cancellation.
std::string RescueNoticePayload(const RescueNotice& notice) {
  JsonMap payload;
  payload.SetInt("new_attempt_no", notice.new_attempt_no)
      .Set("previous_branch", notice.previous_branch)
      .Set("reason", notice.reason)
      .SetBool("rescued", true);
  return payload.Marshal();
}

Result<ThreadMessage> StartThread(db::Tx& tx, Thread thread, Message message,
                                  const std::vector<ArtifactInput>& artifacts, std::string_view insert_step) {
  // The eleven values follow the order of kThreadColumns, so a new column needs a change in both.
  // Nothing later here updates the row, so latest_message_id must already name the first message.
  TRY(tx.Execute("INSERT INTO threads (" + std::string(kThreadColumns) + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 thread.thread_id, thread.run_id, thread.task_id, thread.subject, thread.created_by, thread.assigned_to,
                 thread.status, thread.priority, thread.latest_message_id, FormatTime(thread.created_at),
                 FormatTime(thread.updated_at)),
      insert_step);
  TRY(InsertMessageWithArtifacts(tx, message, artifacts));
  TRY(InsertEvent(tx, ThreadEvent(thread, message, "thread_created")));
  return ThreadMessage{std::move(thread), std::move(message)};
}

// `thread` is often moved in, so `status` must not be a view into that same thread; AnswerTask
// copies it to a string first.
Result<ThreadMessage> WriteThreadMessage(db::Tx& tx, Thread thread, Message message,
                                         const std::vector<ArtifactInput>& artifacts, std::string_view status,
                                         std::string_view event_type) {
  // A reference into `message`, so it must be last used before the message is moved into the
  // result.
  const Time& now = message.created_at;
  TRY(InsertMessageWithArtifacts(tx, message, artifacts));
  TRY(UpdateThreadState(tx, thread.thread_id, status, thread.assigned_to, message.message_id, now));
  TRY(InsertEvent(tx, ThreadEvent(thread, message, event_type)));
  thread.status = std::string(status);
  thread.latest_message_id = message.message_id;
  thread.updated_at = now;
  return ThreadMessage{std::move(thread), std::move(message)};
}

Status ReleaseThreadLeases(db::Tx& tx, std::string_view thread_id, const Time& now) {
  // Leases already released keep their first time, and a thread with no open lease is not an
  // error.
  TRY(tx.Execute("UPDATE leases SET released_at = ? WHERE thread_id = ? AND released_at IS NULL", FormatTime(now),
                 thread_id));
  return {};
}

Result<std::vector<Artifact>> InsertArtifacts(db::Tx& tx, std::string_view message_id,
                                              const std::vector<ArtifactInput>& inputs, const Time& created_at) {
  std::vector<Artifact> stored;
  if (inputs.empty()) return stored;
  TRY_ASSIGN(auto stmt,
             tx.Prepare("INSERT INTO artifacts (artifact_id, message_id, path, kind, metadata_json, created_at) "
                        "VALUES (?, ?, ?, ?, ?, ?)"),
             "insert artifact");
  stored.reserve(inputs.size());
  for (const auto& in : inputs) {
    // Validation runs row by row: if the third input is bad, two rows are already written and the
    // caller must roll back.
    TRY_ASSIGN(auto metadata, ValidateAndNormalizeJson("artifact-metadata-json", in.metadata_json));
    Artifact a{NewId("art"), std::string(message_id), in.path, DefaultString(in.kind, "file"), metadata, created_at};
    stmt.Reset();
    stmt.BindAll(a.artifact_id, a.message_id, a.path, a.kind, a.metadata_json, FormatTime(created_at));
    TRY(stmt.Run(), "insert artifact");
    stored.push_back(std::move(a));
  }
  return stored;
}

Result<OpenThread> BeginOnOpenThread(db::Db& db, std::string_view thread_id, std::string_view op) {
  // Reading the status after the transaction begins keeps another writer from closing the thread
  // between this check and the caller's write.
  TRY_ASSIGN(auto tx, db::Tx::Begin(db), "begin " + std::string(op) + " transaction");
  TRY_ASSIGN(auto thread, SelectThread(db, thread_id));
  if (IsTerminalStatus(thread.status)) {
    return Fail(KindError(ErrorKind::InvalidState,
                          "thread " + thread.thread_id + " is already terminal" + RescueExplanation(db, thread)));
  }
  return OpenThread{std::move(tx), std::move(thread)};
}

Result<ThreadMessage> CommitThreadMessage(OpenThread& open, Result<ThreadMessage> written, std::string_view op) {
  // On failure the original error passes through and the transaction stays uncommitted in `open`.
  // A failed commit replaces a successful result with its own error.
  if (!written) return written;
  TRY(open.tx.Commit(), "commit " + std::string(op) + " transaction");
  return written;
}

}  // namespace store
