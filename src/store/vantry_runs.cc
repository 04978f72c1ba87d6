// Runs, tasks, dependencies, the readiness refresh and the run's aggregate
// status.
#include <algorithm>

#include "base/strings.h"
#include "base/time.h"
#include "store/stored_json.h"
#include "store/vantry_store.h"

namespace store {

namespace {

Error InvalidInput(std::string_view detail) { return KindError(ErrorKind::InvalidInput, detail); }
Error InvalidState(std::string_view detail) { return KindError(ErrorKind::InvalidState, detail); }

// One dependency edge of an existing task, with its event: the depended-on
// task must exist; an edge that exists already is refused.
Status InsertDependency(db::Db& tx, const std::string& run_id, const std::string& task_id,
                        const std::string& depends_on, const Time& now) {
  // Only the check matters here and the task is dropped. It makes an unknown dependency fail with
  // TaskNotFound before an edge is written; the readiness query would ignore such an edge and let
  // the task become ready.
  TRY(SelectTask(tx, run_id, depends_on));
  auto inserted = tx.Execute("INSERT INTO task_dependencies (run_id, task_id, depends_on_task_id) VALUES (?, ?, ?)",
                             run_id, task_id, depends_on);
  if (!inserted) {
    // A repeated edge is told apart from other database errors so that the caller gets
    // InvalidState with both task ids, not a wrapped insert failure.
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

// The time is passed in and not read here, so the events of one operation carry the same time as
// the rows it writes. The payload must already be JSON text.
EventInput VantryEvent(std::string_view type, std::string_view run_id, std::string_view task_id,
                       std::string_view summary, std::string payload, const Time& now) {
  EventInput e;
  e.run_id = run_id;
  e.task_id = task_id;
  e.source = "vantry";
  e.event_type = type;
  e.summary = summary;
  e.payload_json = std::move(payload);
  e.created_at = now;
  return e;
}

// Id and goal are trimmed before they are checked and stored, so " r1 " creates "r1" and a goal of
// spaces is refused. The returned Run is built from these values and not read back.
Result<Run> VantryStore::CreateRun(const CreateRunInput& input) {
  Run run;
  run.run_id = TrimSpace(input.run_id);
  run.goal = TrimSpace(input.goal);
  if (run.run_id.empty()) return Fail(InvalidInput("run id is required"));
  if (run.goal.empty()) return Fail(InvalidInput("goal is required"));
  run.summary = TrimSpace(input.summary);
  // The same status that DeriveRunStatus gives a run with no tasks, so a later refresh of an empty
  // run does not change it.
  run.status = "active";
  Time now = NowUtc();
  run.created_at = run.updated_at = now;

  // The transaction is opened on db_, so the statements below that use db_ belong to it. Run and
  // event become visible together at Commit; each earlier return leaves without committing.
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin create run transaction");
  auto inserted =
      db_.Execute("INSERT INTO runs (run_id, goal, summary, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                  run.run_id, run.goal, run.summary, run.status, FormatTime(now), FormatTime(now));
  if (!inserted) {
    if (inserted.error().Is(ErrorKind::Duplicate)) return Fail(InvalidState("run " + run.run_id + " already exists"));
    return Fail(Wrap("insert run", inserted.error()));
  }
  JsonMap payload;
  payload.Set("goal", run.goal).Set("summary", run.summary);
  // The event shows the summary, or the goal when the summary is empty, so its text is never
  // blank. The task id is empty because the event concerns the run as a whole.
  TRY(InsertEvent(db_, VantryEvent("run_initialized", run.run_id, "", run.summary.empty() ? run.goal : run.summary,
                                   payload.Marshal(), now)));
  TRY(tx.Commit(), "commit create run transaction");
  return run;
}

// Input is checked before the transaction opens, so bad arguments cost no database work. The task,
// its edges, the events and the new run status are then committed as one unit.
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
    // Without this, a list such as a, b, a would fail on its second a, because InsertDependency
    // refuses an edge that exists, and the whole task would be lost. The order of first mention is
    // kept.
    if (std::find(depends_on.begin(), depends_on.end(), dep) == depends_on.end()) depends_on.push_back(dep);
  }
  Time now = NowUtc();

  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin add task transaction");
  // Checked inside the transaction, so that the run seen here is the one the task is added to, and
  // an unknown run fails with RunNotFound.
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
  TRY(InsertEvent(db_, VantryEvent("task_added", input.run_id, input.task_id, input.title, payload.Marshal(), now)));
  // The edges go in before the readiness refresh, so a task with unfinished
  // dependencies is never announced ready.
  for (const auto& dep : depends_on) TRY(InsertDependency(db_, input.run_id, input.task_id, dep, now));
  // The row was inserted as 'planned'. With no unfinished dependency it turns 'ready' here and
  // gets its "task_ready" event, after "task_added". The run follows: one that was "done" becomes
  // "ready" or "planned" again.
  TRY(RefreshRunStatus(db_, input.run_id, now));
  // Read back after the refresh, because the status may no longer be the 'planned' that was
  // inserted.
  TRY_ASSIGN(auto task, SelectTask(db_, input.run_id, input.task_id));
  TRY(tx.Commit(), "commit add task transaction");
  return task;
}

// An unfinished dependency added to a "ready" task sends it back to "planned" in the refresh. A
// task in another status, such as "running", keeps it, since the refresh looks only at planned and
// ready tasks.
Result<TaskDependency> VantryStore::AddDependency(const AddDependencyInput& input) {
  if (IsBlank(input.run_id)) return Fail(InvalidInput("run id is required"));
  if (IsBlank(input.task_id)) return Fail(InvalidInput("task id is required"));
  if (IsBlank(input.depends_on_task_id)) return Fail(InvalidInput("depends-on task id is required"));
  if (input.task_id == input.depends_on_task_id) return Fail(InvalidInput("task cannot depend on itself"));
  Time now = NowUtc();

  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin add dependency transaction");
  TRY(SelectRun(db_, input.run_id));
  // InsertDependency checks only the depended-on task, so the dependent one has to be checked
  // here.
  TRY(SelectTask(db_, input.run_id, input.task_id));
  TRY(InsertDependency(db_, input.run_id, input.task_id, input.depends_on_task_id, now));
  TRY(RefreshRunStatus(db_, input.run_id, now));
  TRY(tx.Commit(), "commit add dependency transaction");
  return TaskDependency{input.run_id, input.task_id, input.depends_on_task_id};
}

Result<Run> VantryStore::GetRun(std::string_view run_id) { return SelectRun(db_, run_id); }

// This read also writes: it refreshes task readiness and the run's status first, may add
// "task_ready" events, and moves the run's updated_at. One transaction covers it all, so the run,
// counts and tasks describe the same state.
Result<RunOverview> VantryStore::GetRunOverview(std::string_view run_id) {
  if (IsBlank(run_id)) return Fail(InvalidInput("run id is required"));
  Time now = NowUtc();
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin run overview transaction");
  // Makes an unknown run fail before the refresh, whose statements would simply match no rows.
  TRY(SelectRun(db_, run_id));
  TRY(RefreshRunStatus(db_, run_id, now));
  RunOverview overview;
  // The run is read a second time because the refresh has just rewritten its status and
  // updated_at.
  TRY_ASSIGN(auto run, SelectRun(db_, run_id));
  overview.run = std::move(run);
  TRY_ASSIGN(auto counts, CollectTaskCounts(db_, run_id));
  overview.task_counts = std::move(counts);
  TRY_ASSIGN(auto tasks, ListTasksForRun(db_, run_id));
  overview.tasks = std::move(tasks);
  TRY(tx.Commit(), "commit run overview transaction");
  return overview;
}

namespace {

struct ReadinessChange {
  std::string task_id, title, wanted;
};

// One query decides the wanted status of every planned or ready task of the
// run and returns only the tasks whose status must change, so an unchanged
// run costs a single read however many tasks it has. A dependency counts as
// unfinished while its task exists and is not "done"; an edge to a missing
// task is ignored.
Result<std::vector<ReadinessChange>> SelectReadinessChanges(db::Db& db, std::string_view run_id) {
  // The inner query computes the wanted status so that the outer one can compare it with the
  // current one. A cancelled or failed dependency is not 'done' and therefore still holds its
  // dependents at 'planned'. Ordering by created_at and then task_id gives updates and events a
  // fixed order even when times are equal.
  TRY_ASSIGN(auto query,
             db.Prepare("SELECT task_id, title, wanted FROM ("
                        " SELECT t.task_id, t.title, t.status, t.created_at,"
                        "  CASE WHEN EXISTS (SELECT 1 FROM task_dependencies d"
                        "   JOIN tasks dt ON dt.run_id = d.run_id AND dt.task_id = d.depends_on_task_id"
                        "   WHERE d.run_id = t.run_id AND d.task_id = t.task_id AND dt.status <> 'done')"
                        "  THEN 'planned' ELSE 'ready' END AS wanted"
                        " FROM tasks t WHERE t.run_id = ? AND t.status IN ('planned', 'ready'))"
                        " WHERE wanted <> status ORDER BY created_at, task_id"),
             "query tasks for readiness refresh");
  query.BindAll(run_id);
  // The reads name no column index and take the columns in turn, so their order must match the
  // outer SELECT list.
  TRY_ASSIGN(auto changes, query.All([](db::Row& r) {
    ReadinessChange c;
    c.task_id = r.Text();
    c.title = r.Text();
    c.wanted = r.Text();
    return c;
  }),
             "iterate readiness refresh rows");
  return changes;
}

}  // namespace

// One pass is enough: moving a task between "planned" and "ready" cannot alter what another task
// wants, as only "done" counts as finished. The changes are collected in full before the first
// UPDATE, so the query is not being stepped while its table changes.
Status RefreshReadyStates(db::Db& tx, std::string_view run_id, const Time& now) {
  TRY_ASSIGN(auto changes, SelectReadinessChanges(tx, run_id));
  if (changes.empty()) return {};

  TRY_ASSIGN(auto update, tx.Prepare("UPDATE tasks SET status = ?, updated_at = ? WHERE run_id = ? AND task_id = ?"),
             "update task readiness");
  std::string at = FormatTime(now);
  for (const auto& c : changes) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
    // shared UPDATE is reset before each use.
    update.Reset();
    update.BindAll(c.wanted, at, run_id, c.task_id);
    TRY(update.Run(), "update task readiness");
    // Only the move to "ready" is announced; a task that falls back to "planned" is updated
    // without an event.
    if (c.wanted != "ready") continue;
    JsonMap payload;
    payload.Set("task_id", c.task_id);
    TRY(InsertEvent(tx, VantryEvent("task_ready", run_id, c.task_id, c.title.empty() ? c.task_id : c.title,
                                    payload.Marshal(), now)));
  }
  return {};
}

// Uses the same rule as SelectReadinessChanges, and the two must stay in step: the join drops
// edges to missing tasks, and any status but 'done' is unfinished. With one dependency done and
// one cancelled the count is 1 and the answer is false. A task without dependencies gives true.
Result<bool> DependenciesSatisfied(db::Db& db, std::string_view run_id, std::string_view task_id) {
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT count(*) FROM task_dependencies d"
                      " JOIN tasks dt ON dt.run_id = d.run_id AND dt.task_id = d.depends_on_task_id"
                      " WHERE d.run_id = ? AND d.task_id = ? AND dt.status <> 'done'",
                      run_id, task_id),
             "query dependency readiness");
  TRY_ASSIGN(auto unfinished, stmt.One([](db::Row& r) { return r.Int(); }), "query dependency readiness");
  return unfinished.value_or(0) == 0;
}

// Runs the very query that RefreshReadyStates acts on, so the two cannot disagree for the same
// data.
Result<bool> ReadinessWouldChange(db::Db& db, std::string_view run_id) {
  TRY_ASSIGN(auto changes, SelectReadinessChanges(db, run_id));
  return !changes.empty();
}

// Readiness goes first because the run's status is derived from the task statuses it may change.
// In the other order a run whose last planned task just became ready would still be stored as
// "planned".
Status RefreshRunStatus(db::Db& tx, std::string_view run_id, const Time& now) {
  TRY(RefreshReadyStates(tx, run_id, now));
  return UpdateRunAggregateStatus(tx, run_id, now);
}

Result<TaskCounts> CollectTaskCounts(db::Db& db, std::string_view run_id) {
  TRY_ASSIGN(auto stmt, db.Prepare("SELECT status, count(*) FROM tasks WHERE run_id = ? GROUP BY status"),
             "query task counts");
  stmt.BindAll(run_id);
  TaskCounts counts;
  TRY(stmt.ForEach([&](db::Row& r) {
    // The status is read in its own statement because column reads advance. In a single assignment
    // C++17 evaluates the right side first, so the count would be read before the status.
    std::string status = r.Text();
    counts[std::move(status)] = r.Int();
  }),
      "iterate task counts");
  return counts;
}

// The checks run from most to least urgent and the first match wins, so their order is the rule.
// Counts of done 3 and planned 1 give "planned"; adding a failed task gives "failed", and a
// blocked one outranks even that.
std::string DeriveRunStatus(const TaskCounts& counts) {
  auto count = [&](const char* status) {
    auto it = counts.find(status);
    return it == counts.end() ? 0 : it->second;
  };
  int64_t total = 0;
  for (const auto& [status, n] : counts) total += n;
  // A run without tasks must leave here, since the "cancelled" test below would otherwise hold
  // with 0 == 0.
  if (total == 0) return "active";
  if (count("blocked") > 0) return "blocked";
  if (count("failed") > 0) return "failed";
  if (count("running") > 0 || count("dispatched") > 0) return "running";
  if (count("ready") > 0) return "ready";
  if (count("planned") > 0) return "planned";
  // Reached only when no listed unfinished or failed status is present, so done 2 and cancelled 1
  // give "done".
  if (count("done") > 0) return "done";
  // Compared with the total, so that a task in a status not named here leads to "active" and not
  // to "cancelled".
  if (count("cancelled") == total) return "cancelled";
  return "active";
}

// Writes even when the status is unchanged, so updated_at moves on every call. An unknown run
// matches no row and is no error, which is why the operations above select the run first.
Status UpdateRunAggregateStatus(db::Db& tx, std::string_view run_id, const Time& now) {
  TRY_ASSIGN(auto counts, CollectTaskCounts(tx, run_id));
  TRY(tx.Execute("UPDATE runs SET status = ?, updated_at = ? WHERE run_id = ?", DeriveRunStatus(counts),
                 FormatTime(now), run_id),
      "update run aggregate status");
  return {};
}

// Surrounding space is ignored but case is not: " high " gives "high", while "High" is refused.
Result<std::string> NormalizePriority(std::string_view priority) {
  std::string_view p = TrimSpace(priority);
  if (p.empty()) return std::string("normal");
  if (p == "low" || p == "normal" || p == "high") return std::string(p);
  return Fail(KindError(ErrorKind::InvalidInput, "priority must be one of low, normal, high"));
}

// Keeps "not given" as NULL in the database; a task's default_to stored this way reads back as
// empty and is left out of its JSON. Text that is not blank keeps its surrounding spaces.
std::optional<std::string> NullIfEmpty(std::string_view value) {
  if (IsBlank(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace store
