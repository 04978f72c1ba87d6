// The PostgreSQL engine, for a team whose agents run on several machines:
// one libpq connection per process, opened from a connection URI. Writers
// are serialised as SQLite serialises them: each writing transaction first
// takes one transaction-level advisory lock for the database (waiting up to
// the same five seconds, then Busy), so the event cursor of every wait sees
// events committed in the order of their ids; readers take a read-only
// REPEATABLE READ snapshot and never wait. Only transaction-scoped state is
// used (SET LOCAL, the transaction's advisory lock, unnamed statements), so
// the programs also work through a pooler in transaction mode. Every writing
// transaction ends with NOTIFY on one channel, which the waits LISTEN to;
// the timed poll stays their fallback (a pooler does not carry LISTEN).
#pragma once

#include <string_view>

#include "db/db.h"

namespace db {

// The channel every writing transaction notifies.
inline constexpr std::string_view kChangeChannel = "coord_changes";

// Connects to the server `uri` names, as `program` (its application_name).
// A connection that fails is an error with libpq's message and the URI
// without its password.
Result<Db> OpenPostgres(std::string_view uri, std::string_view program);

}  // namespace db
