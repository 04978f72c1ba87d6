// dispatch: one task (--task), or every ready task of the run in one process
// (--ready), each prepared with no transaction open and recorded in a
// transaction of its own, as a single dispatch is. A connection to the
// server that breaks is made again before the next transaction, and one
// whose dispatch it broke saved nothing of it (its worktree is undone) and
// is dispatched again; the report covers the tasks before the break too.
#include <cstdint>
#include <limits>
#include <optional>

#include "base/strings.h"
#include "cli/frame/inputs.h"
#include "cli/frame/terminal.h"
#include "cli/vantry/commands.h"
#include "cli/vantry/output.h"
#include "store/reconnect.h"
#include "store/vantry/vantry_store.h"
#include "workspace/attempt_remote.h"
#include "workspace/dispatch_workspace.h"
#include "workspace/git.h"
#include "workspace/names.h"

namespace cli::vantry {
namespace {

// The worktree options of the command, the same for every task it dispatches.
workspace::DispatchOptions WorktreeOptions(Invocation& inv, db::Db& db, const std::string& run_id,
                                           std::string landing_branch, std::string run_code_work) {
  workspace::DispatchOptions options;
  options.run_code_work = std::move(run_code_work);
  options.base_ref = inv.String("base-ref");
  options.repo_path = inv.String("repo-path");
  options.workspace_root = inv.String("workspace-root");
  options.strict_worktree = inv.Bool("strict-worktree");
  options.no_worktree = inv.Bool("no-worktree");
  options.db_target = inv.db_target();
  options.attempt_recorded = workspace::AttemptRecordedIn(db);
  options.scope_of = workspace::ScopeCheckIn(db);
  options.lock_wait = RepoLockWaitLine(inv);
  // Without a base ref of the user's, code work starts from the work landed
  // so far, on the run's recorded landing branch; the first code dispatch of
  // the run makes the branch at its own base (or takes the one a dispatch
  // that did not commit left there).
  options.start_from_landing = IsBlank(options.base_ref) && !landing_branch.empty();
  options.landing_branch = landing_branch.empty() ? workspace::DefaultLandingBranch(run_id) : std::move(landing_branch);
  return options;
}

// A read or write of the command that, when the connection broke before
// anything was saved, runs again on a new connection.
template <class Step>
auto Reconnecting(db::Db& db, Step step) {
  return store::RunReconnecting(db, store::StepRerun::IfNothingSaved, step);
}

Result<store::DispatchResult> DispatchOne(Invocation& inv, db::Db& db, store::VantryStore& vs,
                                          const workspace::DispatchOptions& options, const std::string& push,
                                          const std::string& task_id, const std::string& body) {
  store::DispatchInput in;
  in.run_id = inv.String("run");
  in.task_id = task_id;
  in.to_agent = inv.String("to");
  in.body = body;
  in.base_ref = inv.String("base-ref");
  in.allow_overlap = inv.Bool("allow-overlap");
  in.prepare_workspace = workspace::NewDispatchWorkspacePreparer(options);
  if (!push.empty()) in.prepare_workspace = workspace::WithPushedBranch(std::move(in.prepare_workspace), push);
  return Reconnecting(db, [&] { return vs.DispatchTask(in); });
}

std::string DispatchedLine(const store::DispatchResult& r) {
  return "dispatched task " + r.task.task_id + " to " + r.attempt.assigned_to + " as thread " + r.attempt.thread_id +
         "\n";
}

// Where the work of a dispatched attempt happens, and why: the `code_work`
// and `code_work_reason` of the JSON, and the line a person reads under the
// dispatched line.
struct WorkPlace {
  bool code_work = false;
  std::string reason, line;
};

WorkPlace WorkPlaceOf(const store::DispatchResult& r, const workspace::DispatchOptions& options) {
  WorkPlace place;
  place.code_work = !r.attempt.worktree_path.empty();
  place.reason = workspace::ResolveDispatchWorktreeOptions(r.task, options).reason;
  place.line = place.code_work ? "worktree " + r.attempt.worktree_path + " on branch " + r.attempt.branch_name + " (" +
                                     place.reason + ")\n"
                               : "no worktree: " + place.reason + "; pass --code-work always\n";
  return place;
}

void SetDispatchData(protocol::Data& data, const store::DispatchResult& r, const WorkPlace& place) {
  SetAttemptThreadData(data, r.task, r.attempt, r.thread, r.message);
  data.SetBool("code_work", place.code_work);
  data.SetString("code_work_reason", place.reason);
}

// --ready: every ready task by priority, up to --limit; one that fails is
// reported and the others go on.
Status DispatchReady(Invocation& inv, db::Db& db, store::VantryStore& vs, const workspace::DispatchOptions& options,
                     const std::string& push, const std::string& body) {
  const int64_t limit = inv.Changed("limit") ? inv.Int("limit") : std::numeric_limits<int64_t>::max();
  TRY_ASSIGN(auto ready,
             Reconnecting(db, [&] { return vs.ListReadyTasks({.run_id = inv.String("run"), .limit = limit}); }));
  if (ready.empty()) return Fail(NoMatchingWorkError("no task of run " + inv.String("run") + " is ready"));

  protocol::JsonWriter dispatched, failed;
  dispatched.BeginArray();
  failed.BeginArray();
  std::string text, view, failures, ids;
  size_t done = 0;
  std::optional<Error> first_failure;
  for (const auto& task : ready) {
    auto result = DispatchOne(inv, db, vs, options, push, task.task_id, body);
    if (!result) {
      failed.BeginObject()
          .Field("task_id", task.task_id)
          .Field("code", ErrorCodeForError(VantryProgram(), result.error()))
          .Field("message", result.error().Shown())
          .EndObject();
      failures += "could not dispatch task " + task.task_id + ": " + result.error().Shown() + "\n";
      if (!first_failure) first_failure = result.error();
      continue;
    }
    protocol::Data entry;
    const WorkPlace place = WorkPlaceOf(*result, options);
    SetDispatchData(entry, *result, place);
    dispatched.BeginObject();
    for (const auto& [key, json] : entry.members()) dispatched.Key(key).Raw(json);
    dispatched.EndObject();
    text += DispatchedLine(*result);
    view += DispatchedLine(*result) + "  " + place.line;
    ids += result->attempt.thread_id + "\n";
    ++done;
  }
  dispatched.EndArray();
  failed.EndArray();
  // Nothing went out: the failure is the answer, as for a single dispatch.
  if (done == 0) return Fail(*first_failure);
  protocol::Data data;
  data.SetJson("dispatched", dispatched.Take());
  data.SetJson("failed", failed.Take());
  if (!inv.json() && inv.Bool("quiet")) {
    inv.err() << failures;  // only the ids on standard output; what failed still shows
    return inv.Print(ids);
  }
  return inv.Emit(data, text + failures, [&] { return TerminalSafe(view + failures, Lines::Keep); });
}

}  // namespace

std::unique_ptr<Command> NewDispatchCommand() {
  auto cmd = std::make_unique<Command>("dispatch", "Dispatch a ready task to a worker through inbox");
  // --ready dispatches in a transaction per task, reconnecting between them.
  cmd->lost_connection = LostConnection::Report;
  cmd->Required("run", "Run ID")
      .String("task", "Task ID (or --ready)")
      .Bool("ready", "Dispatch every ready task of the run, by priority, in one process")
      .Int("limit", "With --ready: at most this many tasks")
      .String("to", "Worker agent override")
      .Text("body", "Task message body")
      .String("body-file", "Read task message body from file (at most 16 MiB)")
      .String("base-ref", "Optional base ref to record on the attempt")
      .String("repo-path", "Source repository path for worktree dispatch")
      .String("workspace-root", "Workspace root for worktree dispatch")
      .Bool("strict-worktree", "Require strict worktree setup")
      .Bool("no-worktree", "Dispatch without a worktree even when the task looks like code work")
      .String("push", "Push the attempt's new branch to this remote, for a worker on another machine")
      .Bool("allow-overlap",
            "With --task: dispatch even while another task whose write scope (task add --paths) overlaps this "
            "one's is at work")
      .Examples(
          "# to the task's default agent, with a note in the task message\n"
          "vantry dispatch --run R1 --task draft --body \"Summarise the merged changes.\"\n"
          "# code work on its own branch and worktree, from main\n"
          "vantry dispatch --run R1 --task fix-login --to backend --base-ref main --repo-path .\n"
          "# a task that only looks like code work (its role, its acceptance), without a worktree\n"
          "vantry dispatch --run R1 --task api-notes --no-worktree\n"
          "# every ready task, each to its default agent\n"
          "vantry dispatch --run R1 --ready");
  cmd->Quiet("Print only the new thread id (with --ready, one a line)");
  cmd->action = [](Invocation& inv) -> Status {
    // A body error must touch nothing, so it comes before the database.
    TRY_ASSIGN(auto body, ResolveBodyValue(inv.String("body"), inv.String("body-file")));
    const bool ready = inv.Bool("ready");
    if (ready && inv.Changed("task")) return Fail(InvalidInputError("--task cannot be combined with --ready"));
    if (ready && inv.Bool("allow-overlap"))
      return Fail(InvalidInputError("--allow-overlap is for one dispatch: it cannot be combined with --ready"));
    if (!ready && !inv.Changed("task")) return Fail(InvalidInputError("required flag(s) \"task\" not set (or --ready)"));
    if (inv.Changed("limit") && (!ready || inv.Int("limit") < 1))
      return Fail(InvalidInputError("--limit needs --ready and a positive number"));
    if (inv.Bool("no-worktree") && !IsBlank(inv.String("push")))
      return Fail(InvalidInputError("--push needs the attempt's branch: it cannot be combined with --no-worktree"));
    if (inv.Changed("push")) TRY(workspace::CheckRemoteName(TrimSpace(inv.String("push"))));
    if (inv.Bool("no-worktree") && (!IsBlank(inv.String("workspace-root")) || inv.Bool("strict-worktree")))
      return Fail(InvalidInputError("--no-worktree cannot be combined with --workspace-root or --strict-worktree"));
    TRY(workspace::GitTimeLimit());
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    TRY_ASSIGN(auto run, Reconnecting(db, [&] { return vs.GetRun(inv.String("run")); }));
    TRY_ASSIGN(std::string landing_branch, Reconnecting(db, [&] { return vs.LandingBranchOf(inv.String("run")); }));
    const auto options = WorktreeOptions(inv, db, run.run_id, std::move(landing_branch), run.code_work);
    // The run's remote, unless this dispatch names one (or, with
    // --no-worktree, wants no branch).
    std::string push(TrimSpace(inv.String("push")));
    if (push.empty() && !inv.Bool("no-worktree")) {
      TRY_ASSIGN(push, Reconnecting(db, [&] { return vs.PushRemoteOf(inv.String("run")); }));
    }
    if (ready) return DispatchReady(inv, db, vs, options, push, body);

    TRY_ASSIGN(auto result, DispatchOne(inv, db, vs, options, push, inv.String("task"), body));
    protocol::Data data;
    const WorkPlace place = WorkPlaceOf(result, options);
    SetDispatchData(data, result, place);
    if (!inv.json() && !inv.Bool("quiet") && inv.TerminalView())
      return inv.Print(TerminalSafe(DispatchedLine(result) + place.line, Lines::Keep));
    return inv.EmitCreated(data, DispatchedLine(result), result.attempt.thread_id);
  };
  return cmd;
}

}  // namespace cli::vantry
