// The scheduler's records (runs, tasks, attempts, dependencies) as the
// vantry program reads and prints them.
#pragma once

#include <cstdint>
#include <string>

#include "base/time.h"

namespace store {

struct Run {
  std::string run_id, goal, summary, status;
  Time created_at, updated_at;
};

struct Task {
  std::string run_id, task_id, title, summary, status;
  std::string default_to;  // NULL reads as empty
  std::string priority;
  std::string acceptance_json;  // raw JSON
  int64_t latest_attempt_no = 0;  // NULL reads as 0
  Time created_at, updated_at;
};

struct TaskAttempt {
  std::string run_id, task_id;
  int64_t attempt_no = 0;
  std::string assigned_to, thread_id;
  // Nullable columns; NULL reads as empty.
  std::string base_ref, base_commit, branch_name, worktree_path, workspace_status, result_commit;
  std::string status;
  Time created_at, updated_at;
};

struct TaskDependency {
  std::string run_id, task_id, depends_on_task_id;
};

}  // namespace store
