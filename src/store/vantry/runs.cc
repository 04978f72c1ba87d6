// Runs, tasks and dependencies: creating them and reading a run.
#include <algorithm>

#include "base/strings.h"
#include "base/time.h"
#include "store/stored_json.h"
#include "store/vantry/run_status.h"
#include "store/vantry/task_inputs.h"
#include "store/vantry/vantry_store.h"

namespace store {

namespace {

Error InvalidInput(std::string_view detail) { return KindError(ErrorKind::InvalidInput, detail); }
Error InvalidState(std::string_view detail) { return KindError(ErrorKind::InvalidState, detail); }

// The cycle the edge task -> depends_on would close, shortest first, as
// "task -> depends_on -> ... -> task" (each arrow reads "depends on"); empty
// when there is none. One query over the run's edges: the tasks from which
// `task` can be reached, then the walk from depends_on through those only,
// breadth first, never visiting a task twice on one path (so an old cycle
// elsewhere cannot make it run for ever). Task ids hold no control
// characters, so char(31) delimits the visited ones.
Result<std::string> DependencyCycle(db::Tx& tx, const std::string& run_id, const std::string& task_id,
                                    const std::string& depends_on) {
  TRY_ASSIGN(auto stmt,
             tx.Query("WITH RECURSIVE leads_back(task_id) AS ("
                      "  SELECT ? UNION"
                      "  SELECT d.task_id FROM task_dependencies d JOIN leads_back l"
                      "    ON d.run_id = ? AND d.depends_on_task_id = l.task_id),"
                      " walk(task_id, path, seen, depth) AS ("
                      "  SELECT ?, ?, char(31) || ? || char(31), 0 WHERE ? IN (SELECT task_id FROM leads_back)"
                      "  UNION ALL"
                      "  SELECT d.depends_on_task_id, w.path || ' -> ' || d.depends_on_task_id,"
                      "         w.seen || d.depends_on_task_id || char(31), w.depth + 1"
                      "  FROM walk w JOIN task_dependencies d ON d.run_id = ? AND d.task_id = w.task_id"
                      "  WHERE w.task_id <> ? AND d.depends_on_task_id IN (SELECT task_id FROM leads_back)"
                      "    AND instr(w.seen, char(31) || d.depends_on_task_id || char(31)) = 0"
                      "  ORDER BY 4)"
                      " SELECT path FROM walk WHERE task_id = ? ORDER BY depth LIMIT 1",
                      task_id, run_id, depends_on, depends_on, depends_on, depends_on, run_id, task_id, task_id),
             "query dependency cycle");
  TRY_ASSIGN(auto path, stmt.One([](db::Row& r) { return r.Text(); }), "query dependency cycle");
  return path ? task_id + " -> " + *path : std::string();
}

// One dependency edge of an existing task, with its event: the depended-on
// task must exist; an edge that exists already is refused, and so is one
// that would close a cycle (its tasks could never start).
Status InsertDependency(db::Tx& tx, const std::string& run_id, const std::string& task_id,
                        const std::string& depends_on, const Time& now) {
  TRY(SelectTask(tx, run_id, depends_on));
  TRY_ASSIGN(auto cycle, DependencyCycle(tx, run_id, task_id, depends_on));
  if (!cycle.empty()) {
    return Fail(InvalidInput("dependency " + task_id + " -> " + depends_on + " would close the cycle " + cycle));
  }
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

}  // namespace

Result<Run> VantryStore::CreateRun(const CreateRunInput& input) {
  Run run;
  run.run_id = TrimSpace(input.run_id);
  run.goal = TrimSpace(input.goal);
  if (run.run_id.empty()) return Fail(InvalidInput("run id is required"));
  if (run.goal.empty()) return Fail(InvalidInput("goal is required"));
  run.summary = TrimSpace(input.summary);
  run.status = "active";
  Time now = NowUtc();
  run.created_at = run.updated_at = now;

  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin create run transaction");
  auto inserted =
      db_.Execute("INSERT INTO runs (run_id, goal, summary, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                  run.run_id, run.goal, run.summary, run.status, FormatTime(now), FormatTime(now));
  if (!inserted) {
    if (inserted.error().Is(ErrorKind::Duplicate)) return Fail(InvalidState("run " + run.run_id + " already exists"));
    return Fail(Wrap("insert run", inserted.error()));
  }
  const std::string landing_branch(TrimSpace(input.landing_branch));
  if (!landing_branch.empty()) {
    TRY(tx.Execute("INSERT INTO run_landings (run_id, landing_branch, created_at) VALUES (?, ?, ?)", run.run_id,
                   landing_branch, FormatTime(now)),
        "insert landing branch");
  }
  JsonMap payload;
  payload.Set("goal", run.goal).Set("summary", run.summary);
  if (!landing_branch.empty()) payload.Set("landing_branch", landing_branch);
  TRY(InsertEvent(tx, VantryEvent("run_initialized", run.run_id, "", run.summary.empty() ? run.goal : run.summary,
                                  payload.Marshal(), now)));
  TRY(tx.Commit(), "commit create run transaction");
  return run;
}

Result<Task> VantryStore::AddTask(const AddTaskInput& input) {
  if (IsBlank(input.run_id)) return Fail(InvalidInput("run id is required"));
  if (IsBlank(input.task_id)) return Fail(InvalidInput("task id is required"));
  if (IsBlank(input.title)) return Fail(InvalidInput("title is required"));
  TRY_ASSIGN(auto priority, NormalizePriority(input.priority));
  TRY_ASSIGN(auto acceptance, ValidateAndNormalizeJsonDefault("acceptance-json", input.acceptance_json, "[]"));
  // Dependencies named with the task: each once, none blank, not the task
  // itself; whether they exist is checked inside the transaction.
  std::vector<std::string> depends_on;
  for (const auto& dep : input.depends_on) {
    if (IsBlank(dep)) return Fail(InvalidInput("depends-on task id is required"));
    if (dep == input.task_id) return Fail(InvalidInput("task cannot depend on itself"));
    if (std::find(depends_on.begin(), depends_on.end(), dep) == depends_on.end()) depends_on.push_back(dep);
  }
  Time now = NowUtc();

  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin add task transaction");
  TRY(SelectRun(db_, input.run_id));
  auto inserted = db_.Execute(
      "INSERT INTO tasks (run_id, task_id, title, summary, status, default_to, priority, acceptance_json, "
      "latest_attempt_no, created_at, updated_at) VALUES (?, ?, ?, ?, 'planned', ?, ?, ?, NULL, ?, ?)",
      input.run_id, input.task_id, input.title, input.summary, NullIfEmpty(input.default_to), priority, acceptance,
      FormatTime(now), FormatTime(now));
  if (!inserted) {
    if (inserted.error().Is(ErrorKind::Duplicate))
      return Fail(InvalidState("task " + input.task_id + " already exists in run " + input.run_id));
    return Fail(Wrap("insert task", inserted.error()));
  }
  JsonMap payload;
  payload.Set("priority", priority).Set("title", input.title);
  TRY(InsertEvent(tx, VantryEvent("task_added", input.run_id, input.task_id, input.title, payload.Marshal(), now)));
  // The edges go in before the readiness refresh, so a task with unfinished
  // dependencies is never announced ready.
  for (const auto& dep : depends_on) TRY(InsertDependency(tx, input.run_id, input.task_id, dep, now));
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
  Time now = NowUtc();

  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin add dependency transaction");
  TRY(SelectRun(db_, input.run_id));
  TRY(SelectTask(db_, input.run_id, input.task_id));
  TRY(InsertDependency(tx, input.run_id, input.task_id, input.depends_on_task_id, now));
  TRY(RefreshRunStatus(tx, input.run_id, now));
  TRY(tx.Commit(), "commit add dependency transaction");
  return TaskDependency{input.run_id, input.task_id, input.depends_on_task_id};
}

Result<Run> VantryStore::GetRun(std::string_view run_id) { return SelectRun(db_, run_id); }

Result<RunOverview> VantryStore::GetRunOverview(std::string_view run_id) {
  if (IsBlank(run_id)) return Fail(InvalidInput("run id is required"));
  TRY(RefreshRunStatusIfStale(db_, run_id, NowUtc()));
  return ReadRunOverview(run_id);
}

}  // namespace store
