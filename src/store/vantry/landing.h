// Landing finished work: what a land needs to read about a run (its landing
// branch, every task with its latest attempt and where that attempt's result
// stands), and the records of one land step, each in a transaction of its
// own: the landing branch, a result that landed, a result that could not
// land (and the new attempt that takes it back to its worker).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "store/vantry/records.h"
#include "store/vantry/workspace.h"

namespace store {

// The states of attempt_landings.state.
inline constexpr std::string_view kLanded = "landed";
inline constexpr std::string_view kLandConflict = "conflict";
inline constexpr std::string_view kLandCheckFailed = "check_failed";

struct LandingTask {
  Task task;
  std::optional<TaskAttempt> attempt;  // the latest one
  AttemptLanding landing;              // of that attempt
  std::vector<std::string> depends_on;
};

struct LandingState {
  Run run;
  std::string landing_branch;     // empty until the run has one
  std::vector<LandingTask> tasks; // every task of the run, in creation order
  // The run's earliest attempt with a branch and a base commit: the landing
  // branch starts at its base, and its workspace root holds the landing
  // worktree. None when the run has no code work.
  std::optional<TaskAttempt> first_code_attempt;
};

// The landing branch recorded for the run, or empty; inside the caller's
// transaction or on its own.
Result<std::string> SelectLandingBranch(db::Db& db, std::string_view run_id);

// "R/T attempt N": the trailer value of a result's merge on the landing branch.
std::string LandingTrailerValue(const TaskAttempt& attempt);

struct RecordLandedInput {
  std::string run_id, task_id;
  int64_t attempt_no = 0;
  std::string landed_commit;
};

struct LandFailureInput {
  std::string run_id, task_id;
  int64_t attempt_no = 0;
  std::string reason;  // kLandConflict or kLandCheckFailed
  std::string detail;  // the conflicting paths, or the tail of the check's output
  // Retry: a new attempt for the same worker, with this body and workspace.
  bool retry = false;
  std::string body;
  DispatchWorkspacePreparer prepare_workspace;  // may be empty
};

struct LandFailureResult {
  TaskAttempt attempt;                     // the attempt whose result did not land
  std::optional<TaskAttempt> new_attempt;  // with retry
};

}  // namespace store
