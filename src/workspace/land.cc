#include "workspace/land.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/strings.h"
#include "workspace/attempt_remote.h"
#include "workspace/attempt_result.h"
#include "workspace/attempt_workspace.h"
#include "workspace/dispatch_workspace.h"
#include "workspace/landing_worktree.h"
#include "workspace/names.h"

namespace workspace {
namespace {

int PriorityRank(std::string_view priority) {
  if (priority == "high") return 0;
  if (priority == "normal") return 1;
  return 2;
}

bool HasResult(const store::LandingTask& t) { return t.attempt && !t.attempt->result_commit.empty(); }

// Done code work: its latest attempt has a branch.
bool IsDoneCodeWork(const store::LandingTask& t) {
  return t.task.status == "done" && t.attempt && !t.attempt->branch_name.empty();
}

std::string JoinPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) out += (i ? ", " : "") + paths[i];
  return out;
}

// The new attempt's message: what failed, and what to do about it.
std::string SendBackBody(const store::TaskAttempt& attempt, const LandingWorktree& landing,
                         const MergeOutcome& outcome, const std::string& check) {
  std::string text = "Your result for " + store::AttemptLabel(attempt) + " (" + attempt.result_commit.substr(0, 12) +
                     " on " + attempt.branch_name + ") could not land on " + landing.branch + ": ";
  if (outcome.kind == MergeOutcome::Kind::Conflict) {
    text += "merging it conflicts in " + JoinPaths(outcome.paths) + ".\n\n";
  } else {
    text += "the check `" + check + "` failed on the merged tree:\n\n" + outcome.output + "\n\n";
  }
  text += "This attempt starts from the tip of " + landing.branch + ", with the work landed so far. Bring your " +
          "change onto it (merge " + attempt.branch_name + " and resolve what clashes), make it pass, commit, " +
          "and report done.";
  return text;
}

std::vector<std::string> MergeMessage(const store::LandingTask& t, const LandingWorktree& landing) {
  const auto& a = *t.attempt;
  return {"Land " + a.run_id + "/" + a.task_id + ": " + (t.task.title.empty() ? t.task.task_id : t.task.title),
          "Merge " + a.branch_name + " (attempt " + std::to_string(a.attempt_no) + " by " + a.assigned_to +
              ") into " + landing.branch + ".",
          "Vantry-Task: " + store::LandingTrailerValue(a)};
}

}  // namespace

Result<LandReport> LandRun(db::Db& db, const LandOptions& options) {
  store::VantryStore vs(db);
  // Work a worker finished since the last look is done, with its result.
  vs.ReadResultsWith(AttemptResultCommit);
  TRY(vs.ReconcileRun(options.run_id));
  TRY_ASSIGN(auto state, vs.ReadLandingState(options.run_id));
  if (!options.task_id.empty()) {
    const bool known = std::any_of(state.tasks.begin(), state.tasks.end(),
                                   [&](const auto& t) { return t.task.task_id == options.task_id; });
    if (!known) return Fail(KindError(ErrorKind::TaskNotFound, options.run_id + "/" + options.task_id));
  }

  std::map<std::string, const store::LandingTask*, std::less<>> by_id;
  for (const auto& t : state.tasks) by_id.emplace(t.task.task_id, &t);
  std::map<std::string, bool, std::less<>> landed;  // task -> its result is on the branch
  for (const auto& t : state.tasks) landed[t.task.task_id] = t.landing.state == store::kLanded;

  LandReport report;
  std::vector<const store::LandingTask*> pending;
  for (const auto& t : state.tasks) {
    if (!options.task_id.empty() && t.task.task_id != options.task_id) continue;
    if (!IsDoneCodeWork(t) || landed[t.task.task_id]) continue;
    if (!HasResult(t)) {
      report.skipped.push_back({t.task.task_id, "no_result"});
    } else {
      pending.push_back(&t);
    }
  }
  if (pending.empty() && report.skipped.empty()) {
    return Fail(NoMatchingWorkError("no done task of run " + options.run_id +
                                    (options.task_id.empty() ? "" : " named " + options.task_id) +
                                    " has a result that has not landed"));
  }

  report.branch = state.landing_branch.empty() ? DefaultLandingBranch(options.run_id) : state.landing_branch;
  if (!state.first_code_attempt) {
    return Fail(KindError(ErrorKind::InvalidState, "run " + options.run_id + " has no code attempt to land from"));
  }
  TRY(CheckBranchName(report.branch));
  TRY_ASSIGN(auto landing, OpenLandingWorktree(*state.first_code_attempt, report.branch, options.lock_wait));
  if (state.landing_branch.empty()) TRY(vs.RecordLandingBranch(options.run_id, report.branch));
  TRY_ASSIGN(auto merges, LandedMerges(landing, state.first_code_attempt->base_commit));

  // A dependency holds its dependents back until it is done and, if it has
  // a result, landed.
  std::map<std::string, bool, std::less<>> blocked;  // failed in this land
  auto ready = [&](const store::LandingTask& t) {
    for (const auto& d : t.depends_on) {
      const auto* dep = by_id.at(d);
      if (blocked[d] || dep->task.status != "done") return false;
      if (HasResult(*dep) && !landed[d]) return false;
    }
    return true;
  };
  while (true) {
    auto next = std::min_element(pending.begin(), pending.end(), [&](const auto* a, const auto* b) {
      const bool ra = ready(*a), rb = ready(*b);
      if (ra != rb) return ra;
      int pa = PriorityRank(a->task.priority), pb = PriorityRank(b->task.priority);
      if (pa != pb) return pa < pb;
      return a->task.task_id < b->task.task_id;
    });
    if (next == pending.end() || !ready(**next)) break;
    const store::LandingTask& t = **next;
    pending.erase(next);
    const store::TaskAttempt& attempt = *t.attempt;

    MergeOutcome outcome;
    if (auto found = merges.find(store::LandingTrailerValue(attempt)); found != merges.end()) {
      outcome.landed_commit = found->second;  // merged by a land that was stopped before it recorded
    } else {
      TRY_ASSIGN(outcome, MergeResult(landing, attempt.result_commit, MergeMessage(t, landing), options.check));
    }
    if (outcome.kind == MergeOutcome::Kind::Landed) {
      TRY(vs.RecordLanded({attempt.run_id, attempt.task_id, attempt.attempt_no, outcome.landed_commit}));
      landed[t.task.task_id] = true;
      report.landed.push_back({t.task.task_id, attempt.attempt_no, attempt.result_commit, outcome.landed_commit});
      continue;
    }

    blocked[t.task.task_id] = true;
    FailedLanding failed;
    failed.task_id = t.task.task_id;
    failed.attempt_no = attempt.attempt_no;
    failed.reason = outcome.kind == MergeOutcome::Kind::Conflict ? std::string(store::kLandConflict)
                                                                 : std::string(store::kLandCheckFailed);
    failed.paths = outcome.paths;
    failed.output = outcome.output;
    store::LandFailureInput input;
    input.run_id = attempt.run_id;
    input.task_id = attempt.task_id;
    input.attempt_no = attempt.attempt_no;
    input.reason = failed.reason;
    input.detail = failed.reason == store::kLandConflict ? JoinPaths(failed.paths) : failed.output;
    input.retry = options.retry_on_failure;
    if (input.retry) {
      input.body = SendBackBody(attempt, landing, outcome, options.check);
      input.prepare_workspace =
          PushedAsBefore(db, attempt,
                         NextAttemptPreparer(t.task, attempt,
                                             {.run_code_work = state.run.code_work,
                                              .attempt_recorded = AttemptRecordedIn(db),
                                              .lock_wait = options.lock_wait,
                                              .landing_branch = landing.branch}));
    }
    TRY_ASSIGN(auto recorded, vs.RecordLandFailure(input));
    if (recorded.new_attempt) {
      failed.new_attempt_no = recorded.new_attempt->attempt_no;
      failed.new_assignee = recorded.new_attempt->assigned_to;
    }
    report.failed.push_back(std::move(failed));
  }
  for (const auto* t : pending) report.skipped.push_back({t->task.task_id, "dependency_not_landed"});
  report.tip = landing.tip;
  report.repo_root = landing.repo_root;
  return report;
}

}  // namespace workspace
