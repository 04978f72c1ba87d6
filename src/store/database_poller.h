// The pause between two polls of a waiting operation on the database.
#pragma once

#include <chrono>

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

}  // namespace store
