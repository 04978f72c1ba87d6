// Steps shared by the operations that move an open thread forward: the time
// comparison of lease expiries, and writing one message together with its
// artifacts, the thread's new state and the matching event, all inside the
// caller's transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/inbox_store.h"

namespace store {

// An SQL expression that turns a stored time (FormatTime: the fraction has
// its trailing zeros dropped, or is missing) into fixed-width text with nine
// fraction digits, so that two times order correctly as text. Compared raw,
// "...:05Z" sorts after "...:05.5Z" because 'Z' > '.'.
std::string SortableTimeSql(std::string_view expr);

// The transaction of one operation (begun IMMEDIATE) and the thread as read
// inside it.
struct OpenThread {
  db::Tx tx;
  Thread thread;
};

// Begins the transaction of operation `op` ("begin <op> transaction") and
// reads the thread inside it; a missing thread is not found, a terminal one
// is refused ("thread %s is already terminal").
Result<OpenThread> BeginOnOpenThread(db::Db& db, std::string_view thread_id, std::string_view op);

// Commits `open` when `written` succeeded ("commit <op> transaction"); the
// transaction rolls back otherwise.
Result<ThreadMessage> CommitThreadMessage(OpenThread& open, Result<ThreadMessage> written, std::string_view op);

// Inserts `message` with its artifacts, sets the thread's status, latest
// message and updated_at (the message's time; assigned_to unchanged) and
// writes an "inbox" event of `event_type` carrying the message's summary and
// payload. Returns the thread as changed and the message with its artifacts.
Result<ThreadMessage> WriteThreadMessage(db::Db& tx, Thread thread, Message message,
                                         const std::vector<ArtifactInput>& artifacts, std::string_view status,
                                         std::string_view event_type);

}  // namespace store
