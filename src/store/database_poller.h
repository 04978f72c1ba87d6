// The pause between two polls of a waiting operation on the database.
#pragma once

#include <chrono>

#include "base/poll.h"
#include "db/db.h"

namespace store {

// The timed poll, cut short when another process commits to the database,
// as the engine notices commits (SQLite: through the write-ahead log and the
// data version; PostgreSQL: through the notification every writer sends).
// Create it before the first read of the wait, so that a commit between
// that read and the pause still wakes it.
Poller DatabasePoller(db::Db& db, std::chrono::milliseconds interval);

}  // namespace store
