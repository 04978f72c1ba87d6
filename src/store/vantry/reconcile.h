// What reconcile reads: the task status a thread status stands for, and a
// worker's question read back when reconcile finds a blocked thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "db/db.h"
#include "store/records.h"
#include "store/vantry/records.h"

#include <string>
#include <vector>

namespace store {

// The status reconcile gives a task whose latest attempt's thread is in
// `thread_status` ("claimed" -> "running"); empty for a status it ignores.
std::string_view TaskStatusForThread(std::string_view thread_status);

// The run's tasks as a reconcile would leave them, without writing: a table
// expression with the task columns ("(...)", to be named by the caller) in
// which each task's status is the one its latest attempt's thread stands
// for, and planned and ready follow from those statuses. It holds one "?",
// the run id, to be bound before any parameter after it.
std::string ReconciledTasksTable();
// Those tasks, in creation order.
Result<std::vector<Task>> ListReconciledTasks(db::Db& db, std::string_view run_id);

// The newest question message of a thread, with its artifacts;
// "invalid state: blocked thread <id> has no question message" when none.
Result<Message> SelectLatestQuestionMessage(db::Db& db, std::string_view thread_id);

}  // namespace store
