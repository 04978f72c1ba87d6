// Deciding which open attempts nobody works on, inside the caller's
// transaction; shared by the stalled list, the rescue and the explanation
// of one task.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/db.h"
#include "store/vantry/records.h"

namespace store {

// The stalled tasks of the run (or only `task_id` when it is not empty) at
// `now`, longest stalled first: a claimed thread without an active lease,
// or a thread still pending `older_than` after its dispatch; with
// `silent_after`, also a runner's live lease whose agent has been silent
// (no output, no message) that long.
Result<std::vector<StalledTask>> SelectStalledTasks(db::Db& db, std::string_view run_id, std::string_view task_id,
                                                    std::chrono::seconds older_than, const Time& now,
                                                    std::optional<std::chrono::seconds> silent_after = std::nullopt);

}  // namespace store
