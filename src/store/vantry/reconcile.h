// What reconcile reads: the task status a thread status stands for, and a
// worker's question read back when reconcile finds a blocked thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "db/db.h"
#include "store/records.h"

namespace store {

// The status reconcile gives a task whose latest attempt's thread is in
// `thread_status` ("claimed" -> "running"); empty for a status it ignores.
std::string_view TaskStatusForThread(std::string_view thread_status);

// The newest question message of a thread, with its artifacts;
// "invalid state: blocked thread <id> has no question message" when none.
Result<Message> SelectLatestQuestionMessage(db::Db& db, std::string_view thread_id);

}  // namespace store
