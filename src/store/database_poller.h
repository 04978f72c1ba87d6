// The pause between two polls of a waiting operation on the database.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/poll.h"
#include "db/sqlite.h"

namespace store {

// The timed poll, cut short when another process commits to the database.
// Commits are noticed through the database's write-ahead log (the file every
// commit in WAL mode writes to) and confirmed through SQLite's data version,
// which moves only for other connections' commits. Create it before the
// first read of the wait, so that a commit between that read and the pause
// still wakes it.
Poller DatabasePoller(db::Db& db, std::chrono::milliseconds interval);

// What the poller confirms a notification with: a number that moves with
// each commit of another connection (PRAGMA data_version), or -1 when it
// cannot be read (which counts as a change: a wasted look is better than a
// missed one).
int64_t DataVersion(db::Db& db);

}  // namespace store
