// rescue: a new attempt for every stalled task of a run (or the one named),
// with the worktree carried forward as for reassign.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/frame/inputs.h"
#include "cli/vantry/commands.h"
#include "protocol/to_json.h"
#include "store/vantry/vantry_store.h"
#include "workspace/attempt_workspace.h"
#include "workspace/repo_lock.h"

namespace cli::vantry {
namespace {

// The repository locks that rescuing the stalled tasks will take, taken now,
// before the rescue's transaction: a dispatch takes its repository's lock
// first and the database's write lock second, and a rescue that waited for
// the repository while holding the database would make that dispatch time
// out. Taken in the order of their directories, so that two rescues cannot
// each hold one the other waits for. A task that stalls only after this
// look is prepared as before.
Result<std::vector<std::shared_ptr<workspace::RepoLock>>> LockRepositoriesToRescue(store::VantryStore& vs,
                                                                                   const store::StalledInput& input) {
  std::vector<std::shared_ptr<workspace::RepoLock>> locks;
  auto stalled = vs.ListStalledTasks(input);
  if (!stalled) return locks;  // the rescue itself reports it
  std::set<std::string> dirs;
  for (const auto& s : *stalled) {
    if (auto dir = workspace::NextAttemptCommonGitDir(s.task, s.attempt)) dirs.insert(*dir);
  }
  for (const auto& dir : dirs) {
    TRY_ASSIGN(auto lock, workspace::RepoLock::Acquire(dir));
    locks.push_back(std::move(lock));
  }
  return locks;
}

}  // namespace

std::unique_ptr<Command> NewRescueCommand() {
  auto cmd = std::make_unique<Command>("rescue", "Give stalled tasks a new attempt, closing the abandoned one");
  cmd->Required("run", "Run ID")
      .String("task", "Rescue only this task (it must be stalled)")
      .String("to", "Worker agent for the new attempts (default: the previous worker, else the task's default agent)")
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
    TRY_ASSIGN(auto locks, LockRepositoriesToRescue(vs, {input.run_id, input.task_id, input.older_than}));
    input.prepare_workspace_for = [&db](const store::Task& task, const store::TaskAttempt& previous) {
      return workspace::NewAttemptReuseWorkspacePreparer(task, previous, workspace::AttemptRecordedIn(db));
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
