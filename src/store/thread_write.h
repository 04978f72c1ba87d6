// Writing into threads, for both programs: a new thread with its first
// message, and one more message on an open thread (with its artifacts, the
// thread's new state and the matching event). Each step runs inside the
// caller's transaction; the caller names the event, since the inbox and the
// scheduler record the same mechanics under their own event types.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/db.h"
#include "store/records.h"

namespace store {

struct ArtifactInput {
  std::string path, kind, metadata_json;  // metadata not yet validated
};

// The changed thread and the message an operation wrote (with its artifacts).
struct ThreadMessage {
  Thread thread;
  Message message;
};

// Inserts `thread` (status, latest message and times as given), then its
// first message with the artifacts, and a "thread_created" event (source
// "inbox") carrying the message's summary and payload. A failed thread
// insert is reported as `insert_step` ("insert thread": "...").
Result<ThreadMessage> StartThread(db::Tx& tx, Thread thread, Message message,
                                  const std::vector<ArtifactInput>& artifacts,
                                  std::string_view insert_step = "insert thread");

// Inserts `message` with its artifacts, sets the thread's status, latest
// message and updated_at (the message's time; assigned_to as in `thread`)
// and writes an "inbox" event of `event_type` carrying the message's summary
// and payload. Returns the thread as changed and the message with its
// artifacts.
Result<ThreadMessage> WriteThreadMessage(db::Tx& tx, Thread thread, Message message,
                                         const std::vector<ArtifactInput>& artifacts, std::string_view status,
                                         std::string_view event_type);

// Releases every open lease on the thread (released_at = now).
Status ReleaseThreadLeases(db::Tx& tx, std::string_view thread_id, const Time& now);

// Writes the artifacts of one message; each metadata value is validated
// first ("artifact-metadata-json").
Result<std::vector<Artifact>> InsertArtifacts(db::Tx& tx, std::string_view message_id,
                                              const std::vector<ArtifactInput>& inputs, const Time& created_at);

// The transaction of one inbox operation (begun IMMEDIATE) and the thread as
// read inside it.
struct OpenThread {
  db::Tx tx;
  Thread thread;
};

// What the scheduler's rescue of a stalled task leaves in the control
// message that closes the old thread, so that a worker who comes back late
// learns on its next command what happened to its work.
struct RescueNotice {
  int64_t new_attempt_no = 0;
  std::string reason;           // "lease expired at ...", "not claimed since ..."
  std::string previous_branch;  // the late worker's branch, which stays; may be empty
};
std::string RescueNoticePayload(const RescueNotice& notice);

// Begins the transaction of operation `op` ("begin <op> transaction") and
// reads the thread inside it; a missing thread is not found, a terminal one
// is refused ("thread %s is already terminal"; for a thread closed by a
// rescue the refusal goes on to say so).
Result<OpenThread> BeginOnOpenThread(db::Db& db, std::string_view thread_id, std::string_view op);

// Commits `open` when `written` succeeded ("commit <op> transaction"); the
// transaction rolls back otherwise.
Result<ThreadMessage> CommitThreadMessage(OpenThread& open, Result<ThreadMessage> written, std::string_view op);

}  // namespace store
