// Landing a run's finished work: every done task whose result has not landed
// is merged into the run's landing branch, a dependency before the tasks
// that depend on it, each checked and recorded on its own. A result that
// cannot land goes back to its worker as a new attempt (or is reported).
#pragma once

#include <cstdint>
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
  bool retry_on_failure = true;
  LockWaitNotice lock_wait{};
};

struct LandedTask {
  std::string task_id;
  int64_t attempt_no = 0;
  std::string result_commit, landed_commit;
};

struct FailedLanding {
  std::string task_id;
  int64_t attempt_no = 0;
  std::string reason;              // "conflict" or "check_failed"
  std::vector<std::string> paths;  // conflict
  std::string output;              // check_failed: the tail of the check's output
  int64_t new_attempt_no = 0;      // retried: the new attempt, and its worker
  std::string new_assignee;
};

struct SkippedLanding {
  std::string task_id;
  std::string reason;  // "no_result" or "dependency_not_landed"
};

struct LandReport {
  std::string branch, tip;
  std::string repo_root;  // the repository of the landing branch; empty when no land ran
  std::vector<LandedTask> landed;
  std::vector<FailedLanding> failed;
  std::vector<SkippedLanding> skipped;
};

// Runs the land, after reconciling the run (recording results) as the
// leader's other commands do. Nothing to land, fail or skip is no matching
// work; a landing failure is part of the report, an error only a land that
// could not run.
Result<LandReport> LandRun(db::Db& db, const LandOptions& options);

}  // namespace workspace
