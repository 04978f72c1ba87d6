// Reading a worker's question back when reconcile finds a blocked thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "db/sqlite.h"
#include "store/records.h"

namespace store {

// The newest question message of a thread, with its artifacts;
// "invalid state: blocked thread <id> has no question message" when none.
Result<Message> SelectLatestQuestionMessage(db::Db& db, std::string_view thread_id);

}  // namespace store
