// rescue: a new attempt for every stalled task of a run (or the one named),
// with the worktree carried forward as for reassign.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/frame/inputs.h"
#include "cli/vantry/commands.h"
#include "cli/vantry/output.h"
#include "protocol/to_json.h"
#include "store/vantry/vantry_store.h"
#include "workspace/attempt_remote.h"
#include "workspace/attempt_workspace.h"
#include "workspace/repo_lock.h"

namespace cli::vantry {
namespace {

// The repository locks that preparing the stalled tasks' new attempts will
// take, taken before the first is prepared and in the order of their
// directories: preparing takes each as it comes to it, and two rescues that
// took two repositories in opposite orders could each hold the one the
// other waits for. Within this process a lock held
// here is shared with the preparer that takes it again.
Result<std::vector<std::shared_ptr<workspace::RepoLock>>> LockRepositoriesOf(
    const std::vector<store::StalledTask>& stalled) {
  std::set<std::string> dirs;
  for (const auto& s : stalled) {
    if (auto dir = workspace::NextAttemptCommonGitDir(s.task, s.attempt)) dirs.insert(*dir);
  }
  std::vector<std::shared_ptr<workspace::RepoLock>> locks;
  for (const auto& dir : dirs) {
    TRY_ASSIGN(auto lock, workspace::RepoLock::Acquire(dir));
    locks.push_back(std::move(lock));
  }
  return locks;
}

}  // namespace

std::unique_ptr<Command> NewRescueCommand() {
  auto cmd = std::make_unique<Command>("rescue", "Give stalled tasks a new attempt, closing the abandoned one");
  // One transaction; its prepared worktrees are undone when it rolls back.
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->Required("run", "Run ID")
      .String("task", "Rescue only this task (it must be stalled)")
      .String("to", "Worker agent for the new attempts (default: the one `task set --default-to` named since the last "
              "dispatch, else the previous worker, else the task's default agent)")
      .String("older-than", OlderThanHelp(), "10m")
      .Text("reason", "Note for the old and the new thread");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto older_than, ParseDuration("older-than", inv.String("older-than")));
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    store::RescueInput input;
    input.run_id = inv.String("run");
    input.task_id = inv.String("task");
    input.to_agent = inv.String("to");
    input.reason = inv.String("reason");
    input.older_than = older_than;
    std::vector<std::shared_ptr<workspace::RepoLock>> locks;  // held until the rescue has settled
    input.before_preparing = [&locks](const std::vector<store::StalledTask>& stalled) -> Status {
      TRY_ASSIGN(locks, LockRepositoriesOf(stalled));
      return {};
    };
    TRY_ASSIGN(auto run, vs.GetRun(input.run_id));
    TRY_ASSIGN(auto landing_branch, vs.LandingBranchOf(input.run_id));
    input.prepare_workspace_for = [&db, &inv, landing_branch, code_work = run.code_work](
                                      const store::Task& task, const store::TaskAttempt& previous) {
      return workspace::PushedAsBefore(previous,
                                       workspace::NextAttemptPreparer(task, previous,
                                                                      {.run_code_work = code_work,
                                                                       .attempt_recorded = workspace::AttemptRecordedIn(db),
                                                                       .lock_wait = nullptr,
                                                                       .landing_branch = landing_branch,
                                                                       .db_target = inv.db_target(),
                                                                       .scope_of = workspace::ScopeCheckIn(db)}));
    };
    TRY_ASSIGN(auto rescued, vs.RescueTasks(input));
    protocol::Data data;
    data.SetJson("rescued", protocol::ToJson(rescued));
    std::string text;
    for (const auto& r : rescued) {
      text += "rescued task " + r.task.task_id + " to " + r.attempt.assigned_to + " as attempt " +
              std::to_string(r.attempt.attempt_no) + " (" + r.reason + ")\n";
    }
    return inv.Emit(data, text);
  };
  return cmd;
}

}  // namespace cli::vantry
