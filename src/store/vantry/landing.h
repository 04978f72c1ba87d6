// Landing finished work: what a land needs to read about a run (its landing
// branch, every task with its latest attempt and where that attempt's result
// stands), and the records of one land step, each in a transaction of its
// own: the landing branch, a result that landed, a result that could not
// land (and the new attempt that takes it back to its worker).
#pragma once

#include <optional>
#include <set>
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
  std::vector<std::string> verify;  // the task's verify commands, in order
};

struct LandingState {
  Run run;
  std::string landing_branch;     // empty until the run has one
  std::string onto_branch;        // the team's branch of run init --onto, or empty
  std::vector<LandingTask> tasks; // every task of the run, in creation order
  // The run's earliest attempt with a branch and a base commit: the landing
  // branch starts at its base, and its workspace root holds the landing
  // worktree. None when the run has no code work.
  std::optional<TaskAttempt> first_code_attempt;
};

// The landing branch recorded for the run, or empty; inside the caller's
// transaction or on its own.
Result<std::string> SelectLandingBranch(db::Db& db, std::string_view run_id);

// The landing policy: which tasks a land takes and in which order.
// `queue` holds the done code work whose result has not landed, a
// dependency before its dependents and otherwise by priority, then task id;
// a task is in it only when each dependency is done and its result (if it
// has one) has landed or comes earlier in the queue. With `task_id`, only
// that task and the dependencies it waits for. The rest is skipped:
// "no_result" (done without a commit), "dependency_not_landed", or, for the
// named task and its dependencies, "not_done".
struct LandingSkip {
  std::string task_id, reason;
  std::vector<std::string> waits_for;  // dependency_not_landed: the dependencies that hold it
};
struct LandingPlan {
  std::vector<const LandingTask*> queue;
  std::vector<LandingSkip> skipped;
};
LandingPlan PlanLanding(const LandingState& state, std::string_view task_id);

// The dependencies of `task` among `held`: a task whose dependency did not
// land in this land waits with it.
std::vector<std::string> HeldBackBy(const LandingTask& task, const std::set<std::string, std::less<>>& held);

// "R/T attempt N": the trailer value of a result's merge on the landing branch.
std::string LandingTrailerValue(const TaskAttempt& attempt);

// The last run of one of a task's verify commands.
struct VerifyOutcome {
  std::string command;
  bool passed = false;
};

struct RecordLandedInput {
  std::string run_id, task_id;
  int64_t attempt_no = 0;
  std::string landed_commit;
  std::vector<VerifyOutcome> verified;
};

struct LandFailureInput {
  std::string run_id, task_id;
  int64_t attempt_no = 0;
  std::string reason;  // kLandConflict or kLandCheckFailed
  std::string detail;  // the conflicting paths, or the tail of the check's output
  std::vector<VerifyOutcome> verified;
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
