// Closing threads and cancelling tasks from the scheduler's side, inside the
// caller's transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/db.h"
#include "store/records.h"
#include "store/vantry/records.h"

namespace store {

// Closes a thread from the scheduler's side: a "control" message from
// "vantry" to the thread's agent with the reason as summary and body and
// `payload_json` as payload, the thread "cancelled", its open leases
// released, and a "thread_cancelled" event.
Status CancelThreadTx(db::Tx& tx, const Thread& thread, std::string_view reason, const Time& now,
                      std::string payload_json = "{}");

// Cancels the run's tasks (or the one named) that are not cancelled yet, in
// creation order: each open thread of a latest attempt is closed, the latest
// attempts become "cancelled" (unless finished) with workspace "abandoned"
// (unless "cleaned"), the tasks "cancelled", with one "task_cancelled" event
// each. A named task that is already cancelled is refused.
Result<std::vector<Task>> CancelTasksTx(db::Tx& tx, std::string_view run_id, std::string_view task_id,
                                        std::string_view reason, const Time& now);

}  // namespace store
