// Small helpers of the store operations: identifier defaults, the terminal
// statuses, JSON normalisation, SQL placeholder lists and the pause of the
// waiting operations.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/poll.h"
#include "db/sqlite.h"

namespace store {

// `value`, or a new identifier with the prefix when `value` is empty.
std::string DefaultId(std::string_view value, std::string_view prefix);
bool IsTerminalStatus(std::string_view status);

// "{}" for empty or blank text, else the text as given.
std::string NormalizeJson(std::string_view value);
// Compact JSON, or "invalid input: <field> must be valid JSON".
Result<std::string> ValidateAndNormalizeJson(std::string_view field, std::string_view value);

// "?,?,?" for 3; "" below 1.
std::string Placeholders(int n);

// An SQL expression that turns a stored time (FormatTime: the fraction has
// its trailing zeros dropped, or is missing) into fixed-width text with nine
// fraction digits, so that two times order correctly as text. Compared raw,
// "...:05Z" sorts after "...:05.5Z" because 'Z' > '.'.
std::string SortableTimeSql(std::string_view expr);

// The pause between two polls of a waiting operation on `db`: the timed
// poll, cut short when another process commits to the database. Commits are
// noticed through the database's write-ahead log (the file every commit in
// WAL mode writes to) and confirmed through SQLite's data version, which
// moves only for other connections' commits. Create it before the first read
// of the wait, so that a commit between that read and the pause still wakes
// it.
Poller DatabasePoller(db::Db& db, std::chrono::milliseconds interval);

}  // namespace store
