// The rows behind the people's views of a run, read inside the caller's
// transaction.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "store/vantry/vantry_store.h"

namespace store {

// Every task of the run (or only `task_id` when it is not empty) with its
// latest attempt and the unreleased lease on that attempt's thread, in
// creation order. A lease row is reported as it is stored: it may have
// expired.
Result<std::vector<TaskBoardRow>> SelectTaskBoard(db::Db& db, std::string_view run_id, std::string_view task_id);

// The verify commands of every task of the run (or only of `task_id` when
// it is not empty) with the last result of each, in the order given. A task
// without commands has no entry.
Result<std::map<std::string, std::vector<VerifyCommandState>>> SelectVerifyStates(db::Db& db, std::string_view run_id,
                                                                                  std::string_view task_id);

}  // namespace store
