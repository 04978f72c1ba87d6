// why: one screen on one task for a leader who wonders why it is not moving:
// its status, what it waits on, a dependency cycle, its latest attempt and
// lease, a stall, an open question, and the one command that moves it on.
// Reads only (the database; for done code work without a result, git too).
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/frame/terminal.h"
#include "cli/vantry/commands.h"
#include "db/target.h"
#include "protocol/json_writer.h"
#include "protocol/to_json.h"
#include "report/run_overview.h"
#include "store/vantry/retry.h"
#include "store/vantry/vantry_store.h"
#include "store/vocabulary.h"
#include "workspace/attempt_result.h"
#include "workspace/code_work.h"
#include "workspace/dispatch_workspace.h"

namespace cli::vantry {
namespace {

// The verdict: why the task is where it is, and the vantry command line
// that moves it on (empty when nothing is left to do).
struct Verdict {
  std::string why;
  // Text prints an empty value as "nothing to do", while Json passes it on as an empty
  // next_command.
  std::string next;
};

// Builds vantry command lines for this run, naming the database when the
// leader named one on the line.
class NextCommand {
 public:
  NextCommand(const Invocation& inv, std::string run) : run_(std::move(run)) {
    // db_ carries its own leading space, so operator() can put it right after "vantry" whether or
    // not it is empty. The target passes through ShownTarget because the finished line is
    // displayed.
    if (inv.Changed("db")) db_ = " --db " + ShellQuote(db::ShownTarget(inv.String("db")));
  }
  // An empty task leaves out --task, which is how the commands for the whole run (wait, reconcile)
  // are built. `more` is appended as it stands, so it can hold a flag together with its value:
  // "retry", T1 and --body "..." give vantry retry --run R --task T1 --body "...", apart from any
  // quoting ShellQuote adds.
  std::string operator()(std::string_view command, std::string_view task, std::string_view more = "") const {
    std::string line = "vantry" + db_ + " " + std::string(command) + " --run " + ShellQuote(run_);
    if (!task.empty()) line += " --task " + ShellQuote(task);
    if (!more.empty()) line += " " + std::string(more);
    return line;
  }

 private:
  std::string run_, db_;
};

// Gives, for example, "T1 (running), T2 (failed)". An empty list gives empty text, so callers test
// for that before they put a label in front.
std::string DependencyList(const std::vector<store::WaitedDependency>& deps) {
  std::string out;
  for (const auto& d : deps) out += (out.empty() ? "" : ", ") + d.task_id + " (" + d.status + ")";
  return out;
}

std::string Joined(const std::vector<std::string>& ids, std::string_view sep) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : std::string(sep)) + id;
  return out;
}

// The thread's assignee wins over the one recorded on the attempt. The result is empty when there
// is neither, and the sentences built from it then have no name.
std::string Worker(const store::TaskExplanation& e) {
  if (e.thread && !e.thread->assigned_to.empty()) return e.thread->assigned_to;
  return e.attempt ? e.attempt->assigned_to : std::string();
}

// `dispatch` for a task that can start, keeping the way of the run: in a
// run whose attempts have worktrees, a task that would go without one is
// given one explicitly.
std::string DispatchCommand(const store::TaskExplanation& e, const NextCommand& cmd, const store::Task& task) {
  workspace::DispatchOptions options;
  // The run's code work setting has to be in the options before they are resolved, since the task
  // is judged together with it.
  options.run_code_work = e.run.code_work;
  const bool worktree = workspace::ResolveDispatchWorktreeOptions(task, options).use_worktree;
  const bool never = workspace::EffectiveCodeWork(task, e.run.code_work) == store::kCodeWorkNever;
  // The flag is added only when all three hold: the task would resolve to no worktree, its
  // effective code work is not "never", and the run already has worktrees. Otherwise the plain
  // dispatch already does the right thing.
  return cmd("dispatch", task.task_id, !worktree && !never && e.run_has_worktrees ? "--strict-worktree" : "");
}

// A task that has not started: what it waits on, and the command that
// gets the first of those moving.
Verdict PlannedVerdict(const store::TaskExplanation& e, const NextCommand& cmd) {
  const std::string& id = e.node.task.task_id;
  // The cycle comes before the dependencies: each task on it waits for another one on it, so
  // moving a single dependency on would not free this task.
  if (!e.node.cycle.empty()) {
    return {"it is on a dependency cycle (" + Joined(e.node.cycle, " -> ") +
                ") and can never start; cancel it or one of the others",
            cmd("cancel", id)};
  }
  // This pass looks for a dependency that will not finish without the leader, wherever it stands
  // in the list. With T1 (running) and T2 (failed) the answer is to retry T2, although T1 comes
  // first.
  for (const auto& d : e.waits_on) {
    if (d.status == "failed") return {"it waits on failed task " + d.task_id, cmd("retry", d.task_id, "--body \"...\"")};
    if (d.status == "cancelled")
      return {"it waits on cancelled task " + d.task_id + "; give that one another attempt, or cancel this one",
              cmd("retry", d.task_id)};
    if (d.status == "done, no result")
      return {"it waits on " + d.task_id + ", which said done without committing anything (done, no result)",
              cmd("retry", d.task_id, "--body \"...\"")};
  }
  // The task may still read as not started although nothing holds it any more. Returning here also
  // guarantees that front() below has an element.
  if (e.waits_on.empty())
    return {"all its dependencies are done; it is ready as soon as the run is looked at",
            DispatchCommand(e, cmd, e.node.task)};
  const auto& first = e.waits_on.front();
  // A stuck reason, when there is one, leads the sentence, and the list of dependencies follows in
  // either case.
  std::string why = e.node.stuck_reason.empty() ? "it waits for " + DependencyList(e.waits_on)
                                                : e.node.stuck_reason + "; it waits for " + DependencyList(e.waits_on);
  if (first.status == "ready") return {why, cmd("dispatch", first.task_id)};  // its own why says how
  if (first.status == "done, not landed") return {why, cmd("land", first.task_id)};
  // For any other status the command is `why` on the dependency itself, so the leader can follow a
  // chain of waiting tasks one link at a time.
  return {why, cmd("why", first.task_id)};
}

// A commit on the attempt's branch in the leader's repository that no
// reconcile recorded yet (the worker committed after it said done); empty
// when there is none or git cannot tell.
std::string LateCommit(const store::TaskAttempt& attempt) {
  auto found = workspace::AttemptResultCommit({attempt.worktree_path, attempt.branch_name, attempt.base_commit, ""});
  return found ? *found : std::string();
}

// The first matching case wins, so the order of the tests is part of the logic: a state that
// overrules the stored status must be tested before that status. For example, a stalled task may
// still read "running", and testing the status first would report that somebody is working on it.
Verdict Decide(const store::TaskExplanation& e, const NextCommand& cmd) {
  const store::Task& t = e.node.task;
  const std::string& id = t.task_id;
  if (t.status == "cancelled")
    return {"the task was cancelled; a retry gives it another attempt", cmd("retry", id)};
  // A reconciled status means that the thread is ahead of the task row, so the cases below would
  // explain an outdated status. It must come with a thread, which is dereferenced here without a
  // test.
  if (!e.reconciled_status.empty()) {
    return {"its thread " + e.thread->thread_id + " is " + e.thread->status + ", which reconcile records as " +
                e.reconciled_status + "; the task still reads " + t.status,
            cmd("reconcile", "")};
  }
  if (t.status == "done") {
    // DoneWithoutResult is tested first, so git is asked only about done tasks that lack a result.
    // This case must precede the next one, which would otherwise ask for a retry of work that is
    // already committed.
    if (e.attempt && store::DoneWithoutResult(t, *e.attempt) && !LateCommit(*e.attempt).empty()) {
      return {"attempt " + std::to_string(e.attempt->attempt_no) + " committed " +
                  LateCommit(*e.attempt).substr(0, 12) + " on " + e.attempt->branch_name +
                  " after it said done; a reconcile records it as the result",
              cmd("reconcile", "")};
    }
    if (e.attempt && store::DoneWithoutResult(t, *e.attempt))
      return {"the task is done, but attempt " + std::to_string(e.attempt->attempt_no) + " committed nothing on " +
                  e.attempt->branch_name + " beyond its base commit (done, no result); its dependents wait",
              cmd("retry", id, "--body \"Commit your change on " + e.attempt->branch_name + ", then report done.\"")};
    // The detail completes the phrase chosen by the state: a conflict reads "conflict in
    // <detail>", a failed check "check failed: <detail>".
    if (e.attempt && (e.landing.state == "conflict" || e.landing.state == "check_failed")) {
      return {"the task is done, but its result could not land (" +
                  std::string(e.landing.state == "conflict" ? "conflict in " : "check failed: ") + e.landing.detail +
                  ")",
              cmd("land", id, "--on-failure retry")};
    }
    // Cleanup is suggested only after the missing result and the failed landing are ruled out,
    // because the worktree may still be needed in those cases.
    if (e.attempt && !e.attempt->worktree_path.empty() && e.attempt->workspace_status != "cleaned")
      return {"the task is done; its worktree " + e.attempt->worktree_path + " is still there", cmd("cleanup", id)};
    // This is the one verdict without a next command.
    return {"the task is done", ""};
  }
  // The number comes from the task row, so this case works even when no attempt was loaded.
  if (t.status == "failed")
    return {"attempt " + std::to_string(t.latest_attempt_no) + " failed", cmd("retry", id, "--body \"...\"")};
  // The reason is expected to start with "alive but ", and those 10 characters are cut off to fit
  // the sentence: "alive but silent for 20m" becomes "the agent has been silent for 20m". If the
  // wording of the reason changes, this must change with it, as substr throws on a text shorter
  // than the prefix.
  if (e.stalled && e.stalled->state == "silent")
    return {"its runner is alive, but the agent has been " + e.stalled->reason.substr(std::string("alive but ").size()),
            cmd("wait", "")};
  if (e.stalled) return {"nobody is working on it: " + e.stalled->reason, cmd("rescue", id)};
  if (t.status == "blocked") {
    // An answered question can still stand on a blocked task until the worker picks it up, so
    // asking the leader for another answer would be wrong here.
    if (e.question && e.answered)
      return {"its question was answered; " + Worker(e) + " has not resumed yet", cmd("wait", "")};
    std::string asked = e.question ? Worker(e) + " asks: " + e.question->summary : Worker(e) + " is blocked";
    return {asked, cmd("answer", id, "--body \"...\"")};
  }
  if (t.status == "dispatched") return {"waiting for " + Worker(e) + " to claim its thread", cmd("wait", "")};
  if (t.status == "running") return {Worker(e) + " is working on it", cmd("wait", "")};
  // The hold is the explanation only once no dependency is left. A planned task that still waits
  // on others falls through to PlannedVerdict, which names those first.
  if (e.scope_hold && (t.status == "ready" || e.waits_on.empty())) {
    return {"it is held back while " + e.scope_hold->by + " (" + e.scope_hold->by_status +
                ") changes the same files; it is dispatched once that result lands",
            e.scope_hold->by_status == "done, not landed" ? cmd("land", e.scope_hold->by) : cmd("wait", "")};
  }
  if (t.status == "ready")
    return {"all its dependencies are done; nobody has been given it yet", DispatchCommand(e, cmd, t)};
  // Every status not handled above ends up here and is explained by its dependencies.
  return PlannedVerdict(e, cmd);
}

// "bob, expires in 13m (2026-...)", "bob, expired 2m ago (...)" or "none".
std::string LeaseText(const store::TaskExplanation& e) {
  if (!e.lease_open) return "none";
  // A lease that ends exactly now counts as expired. Json uses the same comparison for "active",
  // and the two must agree.
  const bool live = e.lease_expires_at > e.now;
  std::string out = e.lease_holder + ", " + (live ? "expires " : "expired ") + RelativeTime(e.lease_expires_at, e.now) +
                    " (" + FormatTime(e.lease_expires_at) + ")";
  if (const auto& r = e.runner_lease) {
    out += ", runner " + r->runner_host + " pid " + std::to_string(r->runner_pid);
    if (r->renewed_at) out += ", renewed " + RelativeTime(*r->renewed_at, e.now);
  }
  return out;
}

std::string Text(const store::TaskExplanation& e, const Verdict& v) {
  const store::Task& t = e.node.task;
  std::string out = "task " + t.task_id + ": " + t.status + " (" + t.title + ")\n";
  out += "run " + e.run.run_id + ": " + e.run.status + "\n";
  if (!e.waits_on.empty()) out += "waits for: " + DependencyList(e.waits_on) + "\n";
  if (e.scope_hold) out += store::ScopeHoldText(*e.scope_hold) + "\n";
  if (!e.paths.empty()) out += "paths: " + Joined(e.paths, " ") + "\n";
  if (!e.node.cycle.empty()) out += "cycle: " + Joined(e.node.cycle, " -> ") + "\n";
  if (e.attempt) {
    // An attempt whose thread was not found is still shown, marked "(missing)".
    out += "attempt " + std::to_string(e.attempt->attempt_no) + ": " + e.attempt->assigned_to + ", thread " +
           e.attempt->thread_id + (e.thread ? " (" + e.thread->status + ")" : std::string(" (missing)")) + "\n";
    if (!e.attempt->worktree_path.empty())
      out += "worktree: " + e.attempt->worktree_path + " (" + e.attempt->workspace_status + ")\n";
    out += "lease: " + LeaseText(e) + "\n";
  }
  if (e.stalled) out += "stalled: " + e.stalled->reason + "\n";
  // Inside this loop v is a verify command and hides the verdict of the same name; after the loop
  // v is the verdict again.
  for (const auto& v : e.verify) {
    out += "verify: " + v.command + " (" + report::VerifyResultText(v) + ")\n";
  }
  if (e.question) {
    out += "question: " + e.question->summary + " (asked " + RelativeTime(e.question->created_at, e.now) +
           (e.answered ? ", answered" : ", not answered") + ")\n";
  }
  out += "why: " + v.why + "\n";
  out += "next: " + (v.next.empty() ? std::string("nothing to do") : v.next) + "\n";
  return out;
}

std::string WaitsOnJson(const std::vector<store::WaitedDependency>& deps) {
  protocol::JsonWriter w;
  w.BeginArray();
  for (const auto& d : deps) {
    w.BeginObject();
    w.Key("task_id").String(d.task_id);
    w.Key("status").String(d.status);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// Absent objects are written as null and absent lists as empty arrays, so a reader finds the same
// top-level keys for every task.
protocol::Data Json(const store::TaskExplanation& e, const Verdict& v) {
  protocol::Data data;
  data.SetJson("run", protocol::ToJson(e.run));
  data.SetJson("task", protocol::ToJson(e.node.task));
  data.SetJson("waits_on", WaitsOnJson(e.waits_on));
  {
    protocol::JsonWriter paths;
    paths.BeginArray();
    for (const auto& g : e.paths) paths.String(g);
    paths.EndArray();
    data.SetJson("paths", paths.Take());
  }
  if (e.scope_hold) {
    protocol::JsonWriter hold;
    hold.BeginObject();
    hold.Key("task_id").String(e.scope_hold->by);
    hold.Key("status").String(e.scope_hold->by_status);
    hold.Key("glob").String(e.scope_hold->glob);
    hold.Key("other_glob").String(e.scope_hold->by_glob);
    hold.EndObject();
    data.SetJson("scope_hold", hold.Take());
  } else {
    data.SetNull("scope_hold");
  }
  protocol::JsonWriter cycle;
  cycle.BeginArray();
  for (const auto& id : e.node.cycle) cycle.String(id);
  cycle.EndArray();
  data.SetJson("cycle", cycle.Take());
  if (e.attempt) {
    data.SetJson("attempt", protocol::ToJson(*e.attempt));
  } else {
    data.SetNull("attempt");
  }
  if (e.lease_open) {
    protocol::JsonWriter lease;
    lease.BeginObject();
    lease.Key("agent_id").String(e.lease_holder);
    lease.Key("expires_at").String(FormatTime(e.lease_expires_at));
    lease.Key("active").Bool(e.lease_expires_at > e.now);
    if (const auto& r = e.runner_lease) {
      lease.Key("runner").BeginObject().Field("host", r->runner_host).FieldInt("pid", r->runner_pid);
      // Unlike the top-level keys, these two times are left out when they are not set.
      if (r->renewed_at) lease.Field("renewed_at", FormatTime(*r->renewed_at));
      if (r->output_at) lease.Field("output_at", FormatTime(*r->output_at));
      lease.EndObject();
    }
    lease.EndObject();
    data.SetJson("lease", lease.Take());
  } else {
    data.SetNull("lease");
  }
  // No stall is written as empty text here, not as null.
  data.SetString("stalled_reason", e.stalled ? e.stalled->reason : "");
  if (e.question) {
    data.SetJson("question", protocol::ToJson(*e.question));
  } else {
    data.SetNull("question");
  }
  data.SetBool("answered", e.answered);
  protocol::JsonWriter verify;
  verify.BeginArray();
  for (const auto& c : e.verify) {
    verify.BeginObject().Field("command", c.command).Field("last_result", c.last_result);
    // The number is written only when it is above 0, so a command without a recorded attempt has
    // no such key.
    if (c.last_attempt_no > 0) verify.FieldInt("last_attempt_no", c.last_attempt_no);
    verify.EndObject();
  }
  verify.EndArray();
  data.SetJson("verify", verify.Take());
  data.SetString("why", v.why);
  data.SetString("next_command", v.next);
  return data;
}

}  // namespace

std::unique_ptr<Command> NewWhyCommand() {
  auto cmd = std::make_unique<Command>("why", "Explain why a task is where it is and what moves it on");
  // Running the whole command again after a lost connection does no harm, since it changes
  // nothing.
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->reads_only = true;
  cmd->Required("run", "Run ID").Required("task", "Task ID");
  cmd->Examples(
      "# a task that does not move: what it waits on, who holds it, and the next command\n"
      "vantry why --run R --task T");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    TRY_ASSIGN(auto e, vs.ExplainTask(inv.String("run"), inv.String("task")));
    // The verdict is reached once and shared by both forms of output, so they cannot disagree and
    // git is not asked again for each.
    const Verdict v = Decide(e, NextCommand(inv, e.run.run_id));
    // The terminal form goes through TerminalSafe because titles, questions and reasons are free
    // text; Lines::Keep preserves the line breaks that Text puts between its entries. The lambda
    // captures by reference, so it must run before this action returns.
    return inv.Emit(Json(e, v), Text(e, v), [&] { return TerminalSafe(Text(e, v), Lines::Keep); });
  };
  return cmd;
}

}  // namespace cli::vantry
