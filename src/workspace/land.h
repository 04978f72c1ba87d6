// Landing a run's finished work as a merge queue: the done tasks whose
// results have not landed are taken in landing order (store::PlanLanding) in
// batches; each batch is merged onto a candidate in the landing worktree and
// checked once (the land's check and the batch's tasks' verify commands);
// a green candidate becomes the landing branch in one compare-and-swap ref
// update and its tasks are recorded landed in one transaction; a red one is
// bisected until each result that fails alone is found. A result that
// cannot land goes back to its worker as a new attempt (or is reported),
// after the last batch, so the new attempt starts from everything that
// landed. A land killed at any point leaves the landing branch before or
// after a whole batch; the next land records what the branch holds (by the
// merges' trailers) and redoes the rest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "store/vantry/vantry_store.h"
#include "workspace/repo_lock.h"

namespace workspace {

struct LandOptions {
  std::string run_id;
  std::string task_id;  // empty: every task of the run
  std::string check;    // empty: no check
  int64_t batch = 50;   // results merged and checked together, at most
  int64_t check_retries = 0;  // runs of a failing check before it counts
  std::string onto;     // the team's branch to bring up to the landing branch; empty: the run's, if any
  std::string db_target;  // the database's files never count as changes of the --onto branch's checkout
  bool retry_on_failure = true;
  LockWaitNotice lock_wait{};
};

struct LandedTask {
  std::string task_id;
  int64_t attempt_no = 0;
  std::string result_commit, landed_commit;
  int64_t batch = 0;  // 0: merged by a land that was stopped before it recorded it
};

struct FailedLanding {
  std::string task_id;
  int64_t attempt_no = 0;
  std::string reason;              // "conflict" or "check_failed"
  std::vector<std::string> paths;  // conflict
  std::string command;             // check_failed: the command that failed (the check or a verify command)
  std::string output;              // check_failed: the tail of its output
  int64_t new_attempt_no = 0;      // retried: the new attempt, and its worker
  std::string new_assignee;
  // conflict of a task with a write scope: the conflicting paths its scope
  // did not name (a scope that named them would have held it back).
  std::vector<std::string> outside_scope;
  // conflict: the landed tasks whose results changed a conflicting path
  // their own scope did not name, with those paths.
  std::map<std::string, std::vector<std::string>> outside_scope_of;
};

// A result that changed files outside its task's write scope.
struct OutOfScope {
  std::string task_id;
  int64_t attempt_no = 0;
  std::vector<std::string> paths;
};

struct SkippedLanding {
  std::string task_id;
  std::string reason;  // "no_result", "dependency_not_landed" or "not_done"
  std::vector<std::string> waits_for;  // dependency_not_landed: the dependencies that hold it
};

// A check that failed and then passed when run again.
struct FlakyCheck {
  std::string command;
  int64_t failures = 0;
  int64_t batch = 0;
};

// What became of the team's branch (--onto).
struct OntoReport {
  std::string branch;
  // "up_to_date", "fast_forward", "merged" (into the landing branch, then
  // forwarded), or nothing moved: "conflict", "check_failed", "refused"
  std::string outcome;
  std::string tip;                 // the branch's tip afterwards
  std::vector<std::string> paths;  // conflict
  std::string command;             // check_failed
  std::string detail;              // check_failed: the output's tail; refused: why
};

struct LandReport {
  std::string branch, tip;
  std::string repo_root;  // the repository of the landing branch; empty when no land ran
  std::vector<LandedTask> landed;
  std::vector<FailedLanding> failed;
  std::vector<SkippedLanding> skipped;
  int64_t checks_run = 0;  // candidates checked, a run again of a failing check counting once more
  std::vector<FlakyCheck> flaky;
  std::optional<OntoReport> onto;
  std::vector<OutOfScope> out_of_scope;  // of the results this land took up
};

// Runs the land, after reconciling the run (recording results) as the
// leader's other commands do. Nothing to land, fail or skip is no matching
// work; a landing failure is part of the report, an error only a land that
// could not run.
Result<LandReport> LandRun(db::Db& db, const LandOptions& options);

}  // namespace workspace
