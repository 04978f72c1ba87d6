// Runs, tasks and dependencies: creating them and reading a run.
#include <algorithm>
#include <deque>
#include <map>

#include "base/strings.h"
#include "base/time.h"
#include "store/stored_json.h"
#include "store/vantry/run_status.h"
#include "store/vantry/task_inputs.h"
#include "store/vantry/vantry_store.h"
#include "store/vocabulary.h"

namespace store {

namespace {

// InvalidInput is for arguments that are wrong in themselves or would close a cycle; InvalidState
// is for a clash with a row that exists already.
Error InvalidInput(std::string_view detail) { return KindError(ErrorKind::InvalidInput, detail); }
Error InvalidState(std::string_view detail) { return KindError(ErrorKind::InvalidState, detail); }

// The cycle the edge task -> depends_on would close, shortest first, as
// "task -> depends_on -> ... -> task" (each arrow reads "depends on"); empty
// when there is none. The run's edges are read once (by the primary key,
// in order), then walked breadth first from depends_on, each task's
// dependencies in id order and no task twice, so the first path to reach
// `task` is the shortest and always the same one.
Result<std::string> DependencyCycle(db::Tx& tx, const std::string& run_id, const std::string& task_id,
                                    const std::string& depends_on) {
  if (depends_on == task_id) return task_id + " -> " + task_id;
  TRY_ASSIGN(auto stmt,
             tx.Query("SELECT task_id, depends_on_task_id FROM task_dependencies WHERE run_id = ?"
                      " ORDER BY task_id, depends_on_task_id",
                      run_id),
             "query dependency cycle");
  std::map<std::string, std::vector<std::string>> edges;
  TRY(stmt.ForEach([&](db::Row& r) {
        std::string from = r.Text();
        edges[std::move(from)].push_back(r.Text());
      }),
      "query dependency cycle");
  std::map<std::string, std::string> came_from{{depends_on, ""}};
  std::deque<std::string> queue{depends_on};
  while (!queue.empty()) {
    const std::string at = std::move(queue.front());
    queue.pop_front();
    auto out = edges.find(at);
    if (out == edges.end()) continue;
    for (const auto& next : out->second) {
      if (!came_from.emplace(next, at).second) continue;
      if (next != task_id) {
        queue.push_back(next);
        continue;
      }
      std::vector<std::string> path{task_id};
      for (std::string step = at; !step.empty(); step = came_from[step]) path.push_back(step);
      std::string text = task_id;
      for (auto it = path.rbegin(); it != path.rend(); ++it) text += " -> " + *it;
      return text;
    }
  }
  return std::string();
}

// One dependency edge of an existing task, with its event: the depended-on
// task must exist; an edge that exists already is refused, and so is one
// that would close a cycle (its tasks could never start).
Status InsertDependencyEdge(db::Tx& tx, const std::string& run_id, const std::string& task_id,
                            const std::string& depends_on, const Time& now);

Status InsertDependency(db::Tx& tx, const std::string& run_id, const std::string& task_id,
                        const std::string& depends_on, const Time& now) {
  TRY(SelectTask(tx, run_id, depends_on));
  TRY_ASSIGN(auto cycle, DependencyCycle(tx, run_id, task_id, depends_on));
  if (!cycle.empty()) {
    return Fail(InvalidInput("dependency " + task_id + " -> " + depends_on + " would close the cycle " + cycle));
  }
  return InsertDependencyEdge(tx, run_id, task_id, depends_on, now);
}

// The edge and its event, for a dependency already checked.
Status InsertDependencyEdge(db::Tx& tx, const std::string& run_id, const std::string& task_id,
                            const std::string& depends_on, const Time& now) {
  auto inserted = tx.Execute("INSERT INTO task_dependencies (run_id, task_id, depends_on_task_id) VALUES (?, ?, ?)",
                             run_id, task_id, depends_on);
  if (!inserted) {
    if (inserted.error().Is(ErrorKind::Duplicate))
      return Fail(InvalidState("dependency " + task_id + " -> " + depends_on + " already exists"));
    return Fail(Wrap("insert dependency", inserted.error()));
  }
  JsonMap payload;
  payload.Set("depends_on_task_id", depends_on);
  TRY(InsertEvent(tx, VantryEvent("task_dependency_added", run_id, task_id, task_id + " depends on " + depends_on,
                                  payload.Marshal(), now)));
  return {};
}

// Verify commands as given, each once; a blank one is invalid input.
Result<std::vector<std::string>> VerifyCommands(const std::vector<std::string>& given) {
  std::vector<std::string> out;
  for (const auto& command : given) {
    if (IsBlank(command)) return Fail(InvalidInput("verify command is required"));
    if (std::find(out.begin(), out.end(), command) == out.end()) out.push_back(command);
  }
  return out;
}

// A task as it will be written: checked and normalised before any
// transaction begins.
struct NewTask {
  AddTaskInput input;
  std::string priority, acceptance, code_work;
  std::vector<std::string> verify;
};

Result<NewTask> CheckNewTask(const AddTaskInput& input) {
  if (IsBlank(input.run_id)) return Fail(InvalidInput("run id is required"));
  if (IsBlank(input.task_id)) return Fail(InvalidInput("task id is required"));
  if (IsBlank(input.title)) return Fail(InvalidInput("title is required"));
  NewTask t{input, "", ""};
  TRY_ASSIGN(t.priority, NormalizePriority(input.priority));
  TRY_ASSIGN(t.acceptance, ValidateAndNormalizeJsonDefault("acceptance-json", input.acceptance_json, "[]"));
  TRY_ASSIGN(t.code_work, NormalizeCodeWork(input.code_work));
  // Dependencies named with the task: each once, none blank, not the task
  // itself; whether they exist is checked inside the transaction.
  t.input.depends_on.clear();
  for (const auto& dep : input.depends_on) {
    if (IsBlank(dep)) return Fail(InvalidInput("depends-on task id is required"));
    if (dep == input.task_id) return Fail(InvalidInput("task cannot depend on itself"));
    if (std::find(t.input.depends_on.begin(), t.input.depends_on.end(), dep) == t.input.depends_on.end())
      t.input.depends_on.push_back(dep);
  }
  TRY_ASSIGN(t.input.paths, NormalizePathGlobs(input.paths));
  TRY_ASSIGN(t.verify, VerifyCommands(input.verify));
  return t;
}

// The task's row, its scope and its task_added event; its dependencies are
// the caller's.
Status InsertTask(db::Tx& tx, NewTask& t, const Time& now) {
  const AddTaskInput& in = t.input;
  auto inserted = tx.Execute(
      "INSERT INTO tasks (run_id, task_id, title, summary, status, default_to, priority, acceptance_json, "
      "latest_attempt_no, created_at, updated_at, code_work) VALUES (?, ?, ?, ?, 'planned', ?, ?, ?, NULL, ?, ?, ?)",
      in.run_id, in.task_id, in.title, in.summary, NullIfEmpty(in.default_to), t.priority, t.acceptance,
      FormatTime(now), FormatTime(now), t.code_work);
  if (!inserted) {
    if (inserted.error().Is(ErrorKind::Duplicate))
      return Fail(InvalidState("task " + in.task_id + " already exists in run " + in.run_id));
    return Fail(Wrap("insert task", inserted.error()));
  }
  if (t.input.paths.empty()) {
    TRY_ASSIGN(auto settings, ReadRunScopeSettings(tx, in.run_id));
    t.input.paths = settings.default_paths;
  }
  TRY(RecordTaskPaths(tx, in.run_id, in.task_id, t.input.paths, "", now));
  if (t.verify.empty()) {
    TRY(tx.Execute("INSERT INTO task_verify_commands (run_id, task_id, position, command)"
                   " SELECT run_id, ?, position, command FROM run_verify_commands WHERE run_id = ?",
                   in.task_id, in.run_id),
        "copy the run's verify commands");
  }
  for (size_t i = 0; i < t.verify.size(); ++i) {
    TRY(tx.Execute("INSERT INTO task_verify_commands (run_id, task_id, position, command) VALUES (?, ?, ?, ?)",
                   in.run_id, in.task_id, int64_t(i), t.verify[i]),
        "insert verify command");
  }
  JsonMap payload;
  payload.Set("priority", t.priority).Set("title", in.title);
  if (!t.input.paths.empty()) payload.SetStrings("paths", t.input.paths);
  TRY(InsertEvent(tx, VantryEvent("task_added", in.run_id, in.task_id, in.title, payload.Marshal(), now)));
  return {};
}

}  // namespace

Result<Run> VantryStore::CreateRun(const CreateRunInput& input) {
  Run run;
  run.run_id = TrimSpace(input.run_id);
  run.goal = TrimSpace(input.goal);
  if (run.run_id.empty()) return Fail(InvalidInput("run id is required"));
  if (run.goal.empty()) return Fail(InvalidInput("goal is required"));
  run.summary = TrimSpace(input.summary);
  TRY_ASSIGN(run.code_work, NormalizeCodeWork(input.code_work));
  run.status = "active";
  RunScopeSettings scope;
  TRY_ASSIGN(scope.default_paths, NormalizePathGlobs(input.default_paths));
  // A plan's tasks are checked whole before anything is written.
  std::vector<NewTask> plan;
  for (auto task : input.tasks) {
    task.run_id = run.run_id;
    TRY_ASSIGN(auto checked, CheckNewTask(task));
    plan.push_back(std::move(checked));
  }
  if (!input.scope_enforcement.empty()) {
    if (!IsOneOf(kScopeEnforcements, input.scope_enforcement))
      return Fail(InvalidInput("scope-enforce must be warn or refuse"));
    scope.enforcement = input.scope_enforcement;
  }
  TRY_ASSIGN(auto verify, VerifyCommands(input.verify));
  TRY_ASSIGN(Time now, db_.Now());
  run.created_at = run.updated_at = now;

  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin create run transaction");
  auto inserted =
      db_.Execute("INSERT INTO runs (run_id, goal, summary, status, created_at, updated_at, code_work)"
                  " VALUES (?, ?, ?, ?, ?, ?, ?)",
                  run.run_id, run.goal, run.summary, run.status, FormatTime(now), FormatTime(now), run.code_work);
  if (!inserted) {
    if (inserted.error().Is(ErrorKind::Duplicate)) return Fail(InvalidState("run " + run.run_id + " already exists"));
    return Fail(Wrap("insert run", inserted.error()));
  }
  const std::string landing_branch(TrimSpace(input.landing_branch));
  const std::string push_remote(TrimSpace(input.push_remote));
  if (!push_remote.empty()) {
    TRY(tx.Execute("INSERT INTO run_remotes (run_id, remote) VALUES (?, ?)", run.run_id, push_remote),
        "insert run remote");
  }
  if (!landing_branch.empty()) {
    TRY(tx.Execute("INSERT INTO run_landings (run_id, landing_branch, created_at) VALUES (?, ?, ?)", run.run_id,
                   landing_branch, FormatTime(now)),
        "insert landing branch");
  }
  const bool scoped = !scope.default_paths.empty() || scope.enforcement != kScopeWarn;
  if (scoped) TRY(RecordRunScopeSettings(tx, run.run_id, scope));
  const std::string onto_branch(TrimSpace(input.onto_branch));
  if (!onto_branch.empty()) {
    TRY(tx.Execute("INSERT INTO run_onto_branches (run_id, branch) VALUES (?, ?)", run.run_id, onto_branch),
        "insert onto branch");
  }
  for (size_t i = 0; i < verify.size(); ++i) {
    TRY(tx.Execute("INSERT INTO run_verify_commands (run_id, position, command) VALUES (?, ?, ?)", run.run_id,
                   int64_t(i), verify[i]),
        "insert run verify command");
  }
  JsonMap payload;
  payload.Set("goal", run.goal).Set("summary", run.summary);
  if (!landing_branch.empty()) payload.Set("landing_branch", landing_branch);
  if (!push_remote.empty()) payload.Set("push_remote", push_remote);
  if (!scope.default_paths.empty()) payload.SetStrings("paths", scope.default_paths);
  if (scoped) payload.Set("scope_enforce", scope.enforcement);
  if (!onto_branch.empty()) payload.Set("onto_branch", onto_branch);
  if (run.code_work != kCodeWorkAuto) payload.Set("code_work", run.code_work);
  TRY(InsertEvent(tx, VantryEvent("run_initialized", run.run_id, "", run.summary.empty() ? run.goal : run.summary,
                                  payload.Marshal(), now)));
  if (!plan.empty()) {
    // Every task first, then the edges (a plan was checked for unknown
    // dependencies and cycles as a whole), then one readiness refresh.
    // Nanoseconds apart, so that tasks of one priority keep the plan's
    // order. Stored times are compared as text, which orders them only
    // when their fractions are as long: none ends in a zero that FormatTime
    // would drop.
    Time at = now;
    auto next = [](Time t) {
      do {
        t = t.nanos < 999'999'999 ? Time{t.seconds, t.nanos + 1} : Time{t.seconds + 1, 0};
      } while (t.nanos % 10 == 0);
      return t;
    };
    if (at.nanos % 10 == 0) at = next(at);
    for (auto& task : plan) {
      TRY(InsertTask(tx, task, at));
      at = next(at);
    }
    for (const auto& task : plan)
      for (const auto& dep : task.input.depends_on)
        TRY(InsertDependencyEdge(tx, run.run_id, task.input.task_id, dep, now));
    TRY(RefreshRunStatus(tx, run.run_id, now));
    TRY_ASSIGN(run, SelectRun(db_, run.run_id));
  }
  TRY(tx.Commit(), "commit create run transaction");
  return run;
}

Result<Task> VantryStore::AddTask(const AddTaskInput& input) {
  TRY_ASSIGN(auto task_in, CheckNewTask(input));
  TRY_ASSIGN(Time now, db_.Now());

  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin add task transaction");
  TRY(SelectRun(db_, input.run_id));
  TRY(InsertTask(tx, task_in, now));
  // The edges go in before the readiness refresh, so a task with unfinished
  // dependencies is never announced ready.
  for (const auto& dep : task_in.input.depends_on) TRY(InsertDependency(tx, input.run_id, input.task_id, dep, now));
  TRY(RefreshRunStatus(tx, input.run_id, now));
  TRY_ASSIGN(auto task, SelectTask(db_, input.run_id, input.task_id));
  TRY(tx.Commit(), "commit add task transaction");
  return task;
}

Result<TaskDependency> VantryStore::AddDependency(const AddDependencyInput& input) {
  if (IsBlank(input.run_id)) return Fail(InvalidInput("run id is required"));
  if (IsBlank(input.task_id)) return Fail(InvalidInput("task id is required"));
  if (IsBlank(input.depends_on_task_id)) return Fail(InvalidInput("depends-on task id is required"));
  if (input.task_id == input.depends_on_task_id) return Fail(InvalidInput("task cannot depend on itself"));
  TRY_ASSIGN(Time now, db_.Now());

  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin add dependency transaction");
  TRY(SelectRun(db_, input.run_id));
  TRY(SelectTask(db_, input.run_id, input.task_id));
  TRY(InsertDependency(tx, input.run_id, input.task_id, input.depends_on_task_id, now));
  TRY(RefreshRunStatus(tx, input.run_id, now));
  TRY(tx.Commit(), "commit add dependency transaction");
  return TaskDependency{input.run_id, input.task_id, input.depends_on_task_id};
}

Result<Task> VantryStore::SetTask(const SetTaskInput& input) {
  if (IsBlank(input.run_id)) return Fail(InvalidInput("run id is required"));
  if (IsBlank(input.task_id)) return Fail(InvalidInput("task id is required"));
  if (!input.title && !input.summary && !input.default_to && !input.priority && !input.code_work)
    return Fail(InvalidInput("nothing to change: give --title, --summary, --default-to, --priority or --code-work"));
  if (input.title && IsBlank(*input.title)) return Fail(InvalidInput("title is required"));
  std::optional<std::string> priority, code_work;
  if (input.priority) {
    TRY_ASSIGN(priority, NormalizePriority(*input.priority));
  }
  if (input.code_work) {
    TRY_ASSIGN(code_work, NormalizeCodeWork(*input.code_work));
  }
  TRY_ASSIGN(Time now, db_.Now());

  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin set task transaction");
  TRY(SelectRun(db_, input.run_id));
  TRY_ASSIGN(auto task, SelectTask(db_, input.run_id, input.task_id));
  // What went out to a worker stays as it was sent; the next attempt's
  // worker may still change.
  if (task.latest_attempt_no > 0 && (input.title || input.summary || priority || code_work)) {
    return Fail(InvalidState("task " + task.task_id +
                             " was dispatched already; only --default-to (the worker of its next attempt) can change"));
  }
  JsonMap payload;
  auto set = [&](const char* column, const std::optional<std::string>& value) -> Status {
    if (!value) return {};
    TRY(tx.Execute("UPDATE tasks SET " + std::string(column) + " = ?, updated_at = ? WHERE run_id = ? AND task_id = ?",
                   std::string(column) == "default_to" ? NullIfEmpty(*value) : std::optional<std::string>(*value),
                   FormatTime(now), input.run_id, input.task_id),
        "update task");
    payload.Set(column, *value);
    return {};
  };
  TRY(set("title", input.title));
  TRY(set("summary", input.summary));
  if (input.default_to) {
    TRY(set("default_to", std::string(TrimSpace(*input.default_to))));
    // Once the task went out, the named worker takes its next attempt
    // (a retry, a rescue), whoever had the last.
    if (task.latest_attempt_no > 0) TRY(set("next_to", std::string(TrimSpace(*input.default_to))));
  }
  TRY(set("priority", priority));
  TRY(set("code_work", code_work));
  TRY(InsertEvent(tx, VantryEvent("task_updated", input.run_id, task.task_id,
                                  input.title ? *input.title : task.title, payload.Marshal(), now)));
  TRY_ASSIGN(task, SelectTask(db_, input.run_id, input.task_id));
  TRY(tx.Commit(), "commit set task transaction");
  return task;
}

// Returns the stored row without refreshing it, unlike GetRunOverview.
Result<Run> VantryStore::GetRun(std::string_view run_id) { return SelectRun(db_, run_id); }

Result<RunOverview> VantryStore::RefreshAndReadRunOverview(std::string_view run_id) {
  if (IsBlank(run_id)) return Fail(InvalidInput("run id is required"));
  TRY_ASSIGN(const Time now, db_.Now());
  TRY(RefreshRunStatusIfStale(db_, run_id, now));
  return ReadRunOverview(run_id);
}

}  // namespace store
