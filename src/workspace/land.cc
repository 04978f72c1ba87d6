#include "workspace/land.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "store/reconnect.h"
#include "workspace/scope_hook.h"
#include "store/vantry/scopes.h"
#include "store/vantry/path_scope.h"
#include "workspace/attempt_remote.h"
#include "workspace/attempt_result.h"
#include "workspace/attempt_workspace.h"
#include "workspace/dispatch_workspace.h"
#include "workspace/land_onto.h"
#include "workspace/landing_worktree.h"
#include "workspace/names.h"
#include "workspace/repository.h"

namespace workspace {
namespace {

std::string JoinPaths(const std::vector<std::string>& paths) {
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) out += (i ? ", " : "") + paths[i];
  return out;
}

// Each element becomes a paragraph of the commit message. The trailer has to stay in the last one,
// where git looks for trailers: LandedMerges reads it back, and LandRun compares it with the same
// LandingTrailerValue to recognize a merge it already made.
std::vector<std::string> MergeMessage(const store::LandingTask& t, const LandingWorktree& landing) {
  const auto& a = *t.attempt;
  return {"Land " + a.run_id + "/" + a.task_id + ": " + (t.task.title.empty() ? t.task.task_id : t.task.title),
          "Merge " + a.branch_name + " (attempt " + std::to_string(a.attempt_no) + " by " + a.assigned_to +
              ") into " + landing.branch + ".",
          "Vantry-Task: " + store::LandingTrailerValue(a)};
}

// Why a candidate is red: the command that failed, its output's tail, and
// the tasks whose verify command it is (none: the land's check).
struct RedCandidate {
  CheckFailure failure;
  std::set<std::string, std::less<>> owners;
};

// One land's queue, worked through batch by batch under the run's land lock.
class Lander {
 public:
  Lander(db::Db& db, const LandOptions& options, LandingWorktree& landing, LandReport& report,
         std::string run_code_work)
      : db_(db),
        vs_(db),
        options_(options),
        landing_(landing),
        report_(report),
        run_code_work_(std::move(run_code_work)) {}

  // Records what a stopped land put on the branch, then lands the rest in
  // batches; the failures are recorded last.
  Status Run(std::vector<const store::LandingTask*> queue, const std::map<std::string, std::string>& merges);

  // The check of the landing worktree's candidate, as a batch's: the land's
  // check, then `tasks`' verify commands, each distinct command once, a
  // failing one run again up to --check-retries times.
  Result<std::optional<RedCandidate>> Check(const std::vector<const store::LandingTask*>& tasks);

 private:
  struct Merged {
    const store::LandingTask* task;
    std::string commit;
  };
  struct Failure {
    const store::LandingTask* task;
    FailedLanding failed;
    std::vector<store::VerifyOutcome> verified;
  };

  Result<std::vector<Merged>> MergeAll(const std::vector<const store::LandingTask*>& items);
  Status LandBatch(std::vector<const store::LandingTask*> items);
  static std::vector<const store::LandingTask*> Tasks(const std::vector<Merged>& merged);
  Status Land(const std::vector<Merged>& merged);
  void Skip(const store::LandingTask& t, std::vector<std::string> waits_for);
  void Failed(const store::LandingTask& t, FailedLanding failed, std::vector<store::VerifyOutcome> verified = {});
  void FailedCheck(const store::LandingTask& t, const RedCandidate& red);
  Status RecordFailures();

  db::Db& db_;
  store::VantryStore vs_;
  const LandOptions& options_;
  LandingWorktree& landing_;
  LandReport& report_;
  std::string run_code_work_;  // how the run's next attempts decide on a worktree
  std::set<std::string, std::less<>> held_;  // did not land in this land: their dependents wait
  std::vector<Failure> failures_;
  int64_t batch_ = 0;
};

Status Lander::Run(std::vector<const store::LandingTask*> queue, const std::map<std::string, std::string>& merges) {
  std::vector<store::RecordLandedInput> found;
  std::vector<const store::LandingTask*> rest;
  for (const auto* t : queue) {
    const auto& a = *t->attempt;
    if (auto it = merges.find(store::LandingTrailerValue(a)); it != merges.end()) {
      found.push_back({a.run_id, a.task_id, a.attempt_no, it->second, {}});
      report_.landed.push_back({t->task.task_id, a.attempt_no, a.result_commit, it->second, 0});
    } else {
      rest.push_back(t);
    }
  }
  TRY(store::RunReconnecting(db_, store::StepRerun::AlsoIfSaved, [&] { return vs_.RecordLanded(found); }));

  const size_t size = size_t(std::max<int64_t>(1, options_.batch));
  while (!rest.empty()) {
    std::vector<const store::LandingTask*> group, later;
    for (const auto* t : rest) {
      if (auto by = store::HeldBackBy(*t, held_); !by.empty()) {
        Skip(*t, std::move(by));
      } else {
        (group.size() < size ? group : later).push_back(t);
      }
    }
    if (group.empty()) break;
    ++batch_;
    TRY(LandBatch(std::move(group)));
    rest = std::move(later);
  }
  return RecordFailures();
}

Result<std::vector<Lander::Merged>> Lander::MergeAll(const std::vector<const store::LandingTask*>& items) {
  TRY(StartCandidate(landing_));
  std::vector<Merged> merged;
  for (const auto* t : items) {
    // A conflict earlier in this batch holds its dependents back.
    if (auto by = store::HeldBackBy(*t, held_); !by.empty()) {
      Skip(*t, std::move(by));
      continue;
    }
    TRY_ASSIGN(auto outcome, MergeIntoCandidate(landing_, t->attempt->result_commit, MergeMessage(*t, landing_)));
    if (outcome.kind == MergeOutcome::Kind::Conflict) {
      FailedLanding f;
      f.reason = std::string(store::kLandConflict);
      f.paths = std::move(outcome.paths);
      Failed(*t, std::move(f));
      continue;
    }
    merged.push_back({t, std::move(outcome.commit)});
  }
  return merged;
}

// A red batch is bisected on its prefixes: the landing branch always holds
// a prefix that passed (`lo` results) and the first `hi` are known to fail,
// so the middle one is checked and either lands or becomes the new bound.
// Every prefix is a commit of the chain the batch was merged into, so the
// bisection checks out commits and merges nothing again. When one result is
// left between the bounds, it is the one that breaks the check on top of
// everything before it: it does not land, and the rest of the batch starts
// over as a batch of its own. A batch with one bad result takes about
// log2(n) checks; each further one about as many again.
Status Lander::LandBatch(std::vector<const store::LandingTask*> items) {
  while (!items.empty()) {
    TRY_ASSIGN(auto chain, MergeAll(items));
    if (chain.empty()) return {};
    TRY_ASSIGN(auto red, Check(Tasks(chain)));
    if (!red) return Land(chain);
    size_t lo = 0, hi = chain.size();
    while (hi - lo > 1) {
      const size_t mid = lo + (hi - lo) / 2;
      const std::vector<Merged> part(chain.begin() + lo, chain.begin() + mid);
      TRY(StartCandidate(landing_, part.back().commit));
      TRY_ASSIGN(auto part_red, Check(Tasks(part)));
      if (part_red) {
        hi = mid;
        red = std::move(part_red);
      } else {
        TRY(Land(part));
        lo = mid;
      }
    }
    FailedCheck(*chain[lo].task, *red);
    const auto tasks = Tasks(chain);
    items.assign(tasks.begin() + lo + 1, tasks.end());
  }
  return {};
}

std::vector<const store::LandingTask*> Lander::Tasks(const std::vector<Merged>& merged) {
  std::vector<const store::LandingTask*> out;
  for (const auto& m : merged) out.push_back(m.task);
  return out;
}

Result<std::optional<RedCandidate>> Lander::Check(const std::vector<const store::LandingTask*>& tasks) {
  std::vector<std::pair<std::string, std::set<std::string, std::less<>>>> commands;
  if (!options_.check.empty()) commands.push_back({options_.check, {}});
  for (const auto* t : tasks) {
    for (const auto& v : t->verify) {
      auto it = std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c.first == v; });
      if (it == commands.end()) it = commands.insert(commands.end(), {v, {}});
      it->second.insert(t->task.task_id);
    }
  }
  if (commands.empty()) return std::optional<RedCandidate>();
  ++report_.checks_run;
  for (const auto& [command, owners] : commands) {
    TRY_ASSIGN(auto ran, CheckCandidate(landing_, command));
    int64_t failures = 0;
    while (!ran.failure.empty() && failures < options_.check_retries) {
      ++failures;
      ++report_.checks_run;
      TRY_ASSIGN(ran, CheckCandidate(landing_, command));
    }
    if (!ran.failure.empty()) return std::optional<RedCandidate>(RedCandidate{{command, ran.failure}, owners});
    if (failures > 0) report_.flaky.push_back({command, failures, batch_});
  }
  return std::optional<RedCandidate>();
}

Status Lander::Land(const std::vector<Merged>& merged) {
  TRY(AdvanceLandingBranch(landing_, merged.back().commit));
  std::vector<store::RecordLandedInput> inputs;
  for (const auto& m : merged) {
    const auto& a = *m.task->attempt;
    store::RecordLandedInput input{a.run_id, a.task_id, a.attempt_no, m.commit, {}};
    for (const auto& v : m.task->verify) input.verified.push_back({v, true});
    inputs.push_back(std::move(input));
  }
  // Killed here, the next land finds these merges on the branch by their
  // trailers and records them.
  TRY(store::RunReconnecting(db_, store::StepRerun::AlsoIfSaved, [&] { return vs_.RecordLanded(inputs); }));
  for (const auto& m : merged) {
    const auto& a = *m.task->attempt;
    report_.landed.push_back({m.task->task.task_id, a.attempt_no, a.result_commit, m.commit, batch_});
  }
  return {};
}

void Lander::Skip(const store::LandingTask& t, std::vector<std::string> waits_for) {
  held_.insert(t.task.task_id);
  report_.skipped.push_back({t.task.task_id, "dependency_not_landed", std::move(waits_for)});
}

void Lander::Failed(const store::LandingTask& t, FailedLanding failed, std::vector<store::VerifyOutcome> verified) {
  held_.insert(t.task.task_id);
  failed.task_id = t.task.task_id;
  failed.attempt_no = t.attempt->attempt_no;
  failures_.push_back({&t, std::move(failed), std::move(verified)});
}

void Lander::FailedCheck(const store::LandingTask& t, const RedCandidate& red) {
  FailedLanding f;
  f.reason = std::string(store::kLandCheckFailed);
  f.command = red.failure.command;
  f.output = red.failure.output;
  std::vector<store::VerifyOutcome> verified;
  if (red.owners.contains(t.task.task_id)) verified.push_back({red.failure.command, false});
  Failed(t, std::move(f), std::move(verified));
}

// The new attempt's message: what failed, and what to do about it.
std::string SendBackBody(const store::TaskAttempt& attempt, const LandingWorktree& landing, const FailedLanding& f,
                         const std::string& check) {
  std::string text = "Your result for " + store::AttemptLabel(attempt) + " (" + attempt.result_commit.substr(0, 12) +
                     " on " + attempt.branch_name + ") could not land on " + landing.branch + ": ";
  if (f.reason == store::kLandConflict) {
    text += "merging it conflicts in " + JoinPaths(f.paths) + ".\n\n";
  } else {
    text += std::string(f.command == check ? "the check `" : "the verify command `") + f.command +
            "` failed on the merged tree:\n\n" + f.output + "\n\n";
  }
  text += "This attempt starts from the tip of " + landing.branch + ", with the work landed so far. Bring your " +
          "change onto it (merge " + attempt.branch_name + " and resolve what clashes), make it pass, commit, " +
          "and report done.";
  return text;
}

Status Lander::RecordFailures() {
  for (auto& [task, failed, verified] : failures_) {
    const store::TaskAttempt& attempt = *task->attempt;
    store::LandFailureInput input;
    input.run_id = attempt.run_id;
    input.task_id = attempt.task_id;
    input.attempt_no = attempt.attempt_no;
    input.reason = failed.reason;
    input.detail = failed.reason == store::kLandConflict ? JoinPaths(failed.paths) : failed.output;
    input.verified = verified;
    input.retry = options_.retry_on_failure;
    if (input.retry) {
      input.body = SendBackBody(attempt, landing_, failed, options_.check);
      input.prepare_workspace =
          PushedAsBefore(attempt, NextAttemptPreparer(task->task, attempt,
                                                      {.run_code_work = run_code_work_,
                                                       .attempt_recorded = AttemptRecordedIn(db_),
                                                       .lock_wait = options_.lock_wait,
                                                       .landing_branch = landing_.branch,
                                                       .scope_of = ScopeCheckIn(db_)}));
    }
    // A new attempt is not made twice: this step runs again only when
    // nothing of it was saved.
    TRY_ASSIGN(auto recorded, store::RunReconnecting(db_, store::StepRerun::IfNothingSaved,
                                                     [&] { return vs_.RecordLandFailure(input); }));
    if (recorded.new_attempt) {
      failed.new_attempt_no = recorded.new_attempt->attempt_no;
      failed.new_assignee = recorded.new_attempt->assigned_to;
    }
    report_.failed.push_back(std::move(failed));
  }
  return {};
}

std::vector<SkippedLanding> Skipped(const std::vector<store::LandingSkip>& skipped) {
  std::vector<SkippedLanding> out;
  for (const auto& s : skipped) out.push_back({s.task_id, s.reason, s.waits_for});
  return out;
}

}  // namespace

using TaskScopes = std::map<std::string, std::vector<std::string>>;

// The results about to land that changed files their task's scope does not
// name; nothing is held for them, people are told.
Status ReportScopes(const LandingWorktree& landing, const std::vector<const store::LandingTask*>& queue,
                    const TaskScopes& scopes, LandReport& report) {
  if (scopes.empty()) return {};
  for (const auto* t : queue) {
    auto scope = scopes.find(t->task.task_id);
    if (scope == scopes.end() || !t->attempt || t->attempt->result_commit.empty()) continue;
    const store::TaskAttempt& a = *t->attempt;
    TRY_ASSIGN(auto outside, PathsOutsideScope(landing.path, a.base_commit, a.result_commit, scope->second));
    if (!outside.empty()) report.out_of_scope.push_back({a.task_id, a.attempt_no, std::move(outside)});
  }
  return {};
}

bool ScopeNames(const std::vector<std::string>& globs, const std::string& path) {
  return std::any_of(globs.begin(), globs.end(), [&](const std::string& g) { return store::PathInGlob(path, g); });
}

// A conflict in a file a scope did not name is a gap in the plan: a scope
// that named it would have kept the two tasks from running side by side.
// Named are the conflicting task's own scope and those of the landed tasks
// whose merges changed the file (from the landing branch's trailers).
Status NameConflictsOutsideScopes(const LandingWorktree& landing, const std::string& run_id, const TaskScopes& scopes,
                                  LandReport& report) {
  if (scopes.empty()) return {};
  const std::string prefix = run_id + "/";
  for (auto& f : report.failed) {
    if (f.reason != store::kLandConflict) continue;
    auto scope = scopes.find(f.task_id);
    for (const auto& p : f.paths) {
      if (scope != scopes.end() && !ScopeNames(scope->second, p)) f.outside_scope.push_back(p);
      TRY_ASSIGN(auto trailers, RunGit(landing.path, {"log", "--first-parent", "--format=%(trailers:key=Vantry-Task,valueonly)",
                                                      landing.tip, "--", p}),
                 "find the landed tasks that changed " + p);
      std::set<std::string> seen;
      for (size_t start = 0; start < trailers.size();) {
        size_t end = trailers.find('\n', start);
        if (end == std::string::npos) end = trailers.size();
        std::string line(TrimSpace(std::string_view(trailers).substr(start, end - start)));
        start = end + 1;
        const size_t attempt = line.rfind(" attempt ");
        if (!line.starts_with(prefix) || attempt == std::string::npos) continue;
        const std::string other = line.substr(prefix.size(), attempt - prefix.size());
        auto theirs = scopes.find(other);
        if (other == f.task_id || theirs == scopes.end() || !seen.insert(other).second) continue;
        if (!ScopeNames(theirs->second, p)) f.outside_scope_of[other].push_back(p);
      }
    }
  }
  return {};
}

Result<LandReport> LandRun(db::Db& db, const LandOptions& options) {
  store::VantryStore vs(db);
  // Work a worker finished since the last look is done, with its result.
  // Each transaction of the land is a step of its own: when the connection
  // to the server breaks, the step reconnects and runs again (the idempotent
  // ones also after a commit that may have been saved), and the land goes
  // on with what it has done so far, so the report covers all of it.
  using store::StepRerun;
  auto step = [&db](StepRerun rerun, auto run) { return store::RunReconnecting(db, rerun, run); };
  vs.ReadResultsWith(AttemptResultCommits);
  TRY(step(StepRerun::AlsoIfSaved, [&] { return vs.ReconcileRun(options.run_id); }));
  TRY_ASSIGN(auto state, step(StepRerun::AlsoIfSaved, [&] { return vs.ReadLandingState(options.run_id); }));
  if (!options.task_id.empty()) {
    const bool known = std::any_of(state.tasks.begin(), state.tasks.end(),
                                   [&](const auto& t) { return t.task.task_id == options.task_id; });
    if (!known) return Fail(KindError(ErrorKind::TaskNotFound, options.run_id + "/" + options.task_id));
  }
  const std::string onto = options.onto.empty() ? state.onto_branch : options.onto;
  auto plan = store::PlanLanding(state, options.task_id);
  const bool onto_only = onto.empty() || state.landing_branch.empty();
  if (plan.queue.empty() && plan.skipped.empty() && onto_only) {
    return Fail(NoMatchingWorkError("no done task of run " + options.run_id +
                                    (options.task_id.empty() ? "" : " named " + options.task_id) +
                                    " has a result that has not landed"));
  }

  LandReport report;
  report.branch = state.landing_branch.empty() ? DefaultLandingBranch(options.run_id) : state.landing_branch;
  if (!state.first_code_attempt) {
    return Fail(KindError(ErrorKind::InvalidState, "run " + options.run_id + " has no code attempt to land from"));
  }
  TRY(CheckBranchName(report.branch));
  TRY_ASSIGN(auto landing, OpenLandingWorktree(*state.first_code_attempt, report.branch, options.lock_wait));
  if (state.landing_branch.empty()) {
    TRY(step(StepRerun::AlsoIfSaved, [&] { return vs.RecordLandingBranch(options.run_id, report.branch); }));
  }
  // Under the land lock: what a land that held it before us landed is no
  // longer ours to land or to report.
  TRY_ASSIGN(state, step(StepRerun::AlsoIfSaved, [&] { return vs.ReadLandingState(options.run_id); }));
  plan = store::PlanLanding(state, options.task_id);
  report.skipped = Skipped(plan.skipped);
  TRY_ASSIGN(auto merges, LandedMerges(landing, state.first_code_attempt->base_commit));
  if (!onto.empty()) TRY(OntoTip(landing, onto));

  TRY_ASSIGN(auto scopes, store::ReadRunTaskPaths(db, options.run_id));
  TRY(ReportScopes(landing, plan.queue, scopes, report));
  Lander lander(db, options, landing, report, state.run.code_work);
  TRY(lander.Run(plan.queue, merges));
  TRY(NameConflictsOutsideScopes(landing, options.run_id, scopes, report));
  if (!onto.empty()) {
    auto check = [&]() -> Result<std::optional<CheckFailure>> {
      TRY_ASSIGN(auto red, lander.Check({}));
      if (!red) return std::optional<CheckFailure>();
      return std::optional<CheckFailure>(red->failure);
    };
    TRY_ASSIGN(report.onto, LandOnto(landing, onto, check, OwnDatabaseFiles(options.db_target)));
  }
  report.tip = landing.tip;
  report.repo_root = landing.repo_root;
  return report;
}

}  // namespace workspace
