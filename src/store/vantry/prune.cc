// Pruning finished runs: every row of a done or cancelled run and of its
// threads goes, one run per transaction, with a handful of set-based
// deletes keyed by the run id. The worktrees the attempts recorded stay on
// disk; the result names them.
#include "base/time.h"
#include "store/prune.h"
#include "store/sql_text.h"
#include "store/vantry/vantry_store.h"

namespace store {
namespace {

// The run's threads, then its own events and the tables keyed by the run,
// the run's row last. The parameter is the run id.
const std::vector<PruneStep>& RunPruneSteps() {
  static const std::vector<PruneStep> steps = [] {
    auto out = ThreadPruneSteps("SELECT thread_id FROM threads WHERE run_id = ?1", "run_id = ?1");
    for (const char* table :
         {"notify_outbox", "notify_cursors", "attempt_landings", "run_landings", "run_remotes", "run_onto_branches", "run_verify_commands",
          "task_verify_commands", "run_scopes", "task_paths", "task_attempts", "task_dependencies", "tasks",
          "council_findings", "council_groups", "council_reviewers", "council_reports", "council_inputs", "council_runs",
          "runs"}) {
      out.push_back({table, "run_id = ?1"});
    }
    return out;
  }();
  return steps;
}

bool IsFinishedRun(const Run& run) { return run.status == "done" || run.status == "cancelled"; }

// An invalid-state error when the run still has work open: it is not done
// or cancelled, or one of its attempts has a thread that is not closed.
Status CheckNothingOpen(db::Db& db, const Run& run) {
  if (!IsFinishedRun(run)) {
    return Fail(KindError(ErrorKind::InvalidState, "run " + run.run_id + " is " + run.status +
                                                       "; only done or cancelled runs are pruned (vantry cancel "
                                                       "--run " +
                                                       run.run_id + " ends it)"));
  }
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT " + Qualify("a", kAttemptColumns) +
                          ", t.status FROM task_attempts a JOIN threads t ON t.thread_id = a.thread_id"
                          " WHERE a.run_id = ? AND t.status NOT IN ('done', 'failed', 'cancelled')"
                          " ORDER BY a.task_id, a.attempt_no LIMIT 1",
                      run.run_id),
             "query open attempts");
  TRY_ASSIGN(auto open, stmt.One([](db::Row& r) {
    TaskAttempt attempt = ReadAttempt(r);
    return std::pair(attempt, r.Text());
  }),
             "query open attempts");
  if (!open) return {};
  const auto& [attempt, thread_status] = *open;
  return Fail(KindError(ErrorKind::InvalidState,
                        "run " + run.run_id + " has an open attempt: " + AttemptLabel(attempt) + ", thread " +
                            attempt.thread_id + " is " + thread_status + "; only finished work is pruned"));
}

Result<std::vector<std::string>> RecordedWorktrees(db::Db& db, std::string_view run_id) {
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT DISTINCT worktree_path FROM task_attempts WHERE run_id = ? AND worktree_path <> ''"
                      " ORDER BY worktree_path",
                      run_id),
             "query worktrees");
  TRY_ASSIGN(auto paths, stmt.All([](db::Row& r) { return r.Text(); }), "query worktrees");
  return paths;
}

}  // namespace

Result<PruneRunsResult> VantryStore::PruneRuns(const PruneRunsInput& input) {
  const bool by_age = input.run_id.empty();
  TRY_ASSIGN(const Time now, db_.Now());
  const Time cutoff = PruneCutoff(now, input.older_than);
  const std::string cutoff_text = FormatTime(cutoff);

  std::vector<std::string> run_ids;
  if (by_age) {
    TRY_ASSIGN(auto stmt,
               db_.Query("SELECT run_id FROM runs WHERE status IN ('done', 'cancelled') AND " +
                             TimeBeforeSql("updated_at") + " ORDER BY " + SortableTimeSql("updated_at") + ", run_id",
                         cutoff_text),
               "query finished runs");
    TRY_ASSIGN(run_ids, stmt.All([](db::Row& r) { return r.Text(); }), "query finished runs");
  } else {
    run_ids.push_back(input.run_id);
  }

  PruneRunsResult result;
  for (const auto& run_id : run_ids) {
    auto pruned = [&]() -> Result<std::optional<PrunedRun>> {
      TRY_ASSIGN(auto tx, BeginPrune(db_, input.mode));
      auto run = SelectRun(tx, run_id);
      // A run selected by age that another prune has taken since, or that
      // changed since (a task added to it), no longer matches.
      if (by_age && !run && run.error().Is(ErrorKind::RunNotFound)) return std::nullopt;
      if (!run) return Fail(run.error());
      if (by_age && !(IsFinishedRun(*run) && run->updated_at < cutoff)) return std::nullopt;
      TRY(CheckNothingOpen(tx, *run));
      PrunedRun out{.run = std::move(*run), .removed = {}, .worktree_paths = {}};
      TRY_ASSIGN(out.worktree_paths, RecordedWorktrees(tx, run_id));
      TRY_ASSIGN(out.removed, ApplyPruneSteps(tx, RunPruneSteps(), run_id, input.mode));
      if (input.mode == PruneMode::Delete) TRY(tx.Commit(), "commit prune transaction");
      return std::optional(std::move(out));
    }();
    if (!pruned) {
      if (!by_age) return Fail(pruned.error());
      result.refused.push_back({run_id, pruned.error()});
    } else if (*pruned) {
      result.pruned.push_back(std::move(**pruned));
    }
  }
  if (result.pruned.empty() && !result.refused.empty()) return Fail(result.refused.front().error);
  if (result.pruned.empty()) {
    return Fail(NoMatchingWorkError("no done or cancelled run was last changed before " + cutoff_text));
  }
  return result;
}

}  // namespace store
