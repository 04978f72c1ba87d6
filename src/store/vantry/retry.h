// What a new attempt takes over from the previous one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "db/db.h"
#include "store/records.h"
#include "store/vantry/dispatch.h"
#include "store/vantry/records.h"

namespace store {

// What a new attempt starts from: the previous attempt's base ref, or its
// base commit when it had no ref.
std::string PreviousBase(const TaskAttempt& previous);
// Code work whose latest attempt said done without committing anything:
// it may be retried, and its dependents wait.
bool DoneWithoutResult(const Task& task, const TaskAttempt& latest);
// A run cancelled as a whole whose task is given another go follows its
// tasks again.
Status ReopenCancelledRun(db::Tx& tx, std::string_view run_id, const Time& now);
// Marks a previous attempt's workspace abandoned (a cleaned one stays
// cleaned) and, when `status` is given, sets its status too; `step` names a
// failure.
Status AbandonPreviousAttempt(db::Tx& tx, const TaskAttempt& previous, std::optional<std::string_view> status,
                              const Time& now, std::string_view step);

// Reads the run, the task (which must pass `allowed`, else invalid state
// "task <id> <not_allowed>") and its latest attempt inside the operation's
// transaction.
Result<std::pair<Task, TaskAttempt>> ReadTaskForNewAttempt(db::Tx& tx, std::string_view run_id,
                                                           std::string_view task_id, bool (*allowed)(const Task&),
                                                           std::string_view not_allowed, std::string_view verb);
// The same in one snapshot of its own, before anything is prepared; the
// operation reads both again inside its transaction.
Result<std::pair<Task, TaskAttempt>> ReadBeforePreparing(db::Db& db, std::string_view run_id, std::string_view task_id,
                                                         bool (*allowed)(const Task&), std::string_view not_allowed,
                                                         std::string_view verb);
// The "task_retried" event of a new attempt that replaces `previous`.
EventInput RetriedEvent(const DispatchResult& dispatched, const TaskAttempt& previous, const Time& now);

}  // namespace store
