// Row readers, single-row selects and JSON forms of the scheduler's records.
#include "store/vantry/records.h"

#include "base/time.h"

namespace store {

// Turns scheduler rows into plain structs and those structs into JSON. A select builds its SQL
// from one of the shared column lists, and the matching reader then takes the columns one after
// another, so a column added to a list has to be read at the same position in the reader. The
// single-row selects turn an absent row into a typed error, while FindAttemptHolding hands back an
// empty optional. The writers nest: a composite record writes a key and calls the part's own
// writer, which supplies the braces. No state is kept between calls; everything goes through the
// connection, row or writer passed in.
Run ReadRun(db::Row& r) {
  Run run;
  run.run_id = r.Text();
  run.goal = r.Text();
  run.summary = r.Text();
  run.status = r.Text();
  run.created_at = r.Timestamp();
  run.updated_at = r.Timestamp();
  return run;
}

Task ReadTask(db::Row& r) {
  Task t;
  t.run_id = r.Text();
  t.task_id = r.Text();
  t.title = r.Text();
  t.summary = r.Text();
  t.status = r.Text();
  t.default_to = r.Text();
  t.priority = r.Text();
  t.acceptance_json = r.Text();
  t.latest_attempt_no = r.Int();
  t.created_at = r.Timestamp();
  t.updated_at = r.Timestamp();
  return t;
}

TaskAttempt ReadAttempt(db::Row& r) {
  TaskAttempt a;
  a.run_id = r.Text();
  a.task_id = r.Text();
  a.attempt_no = r.Int();
  a.assigned_to = r.Text();
  a.thread_id = r.Text();
  a.base_ref = r.Text();
  a.base_commit = r.Text();
  a.branch_name = r.Text();
  a.worktree_path = r.Text();
  a.workspace_status = r.Text();
  a.result_commit = r.Text();
  a.status = r.Text();
  a.created_at = r.Timestamp();
  a.updated_at = r.Timestamp();
  return a;
}

// Columns are matched by position, not by name: event_type lands in type and payload_json in
// payload.
RunEvent ReadRunEvent(db::Row& r) {
  RunEvent e;
  e.event_id = r.Int();
  e.type = r.Text();
  e.run_id = r.Text();
  e.task_id = r.Text();
  e.thread_id = r.Text();
  e.summary = r.Text();
  e.payload = r.Text();
  e.created_at = r.Timestamp();
  return e;
}

Result<Run> SelectRun(db::Db& db, std::string_view run_id) {
  TRY_ASSIGN(auto stmt, db.Query("SELECT " + std::string(kRunColumns) + " FROM runs WHERE run_id = ?", run_id),
             "scan run");
  TRY_ASSIGN(auto run, stmt.One(ReadRun), "scan run");
  // A query that ran but matched nothing comes back as an empty optional, so absence gets its own
  // error kind here and callers can tell it from a database failure.
  if (!run) return Fail(KindError(ErrorKind::RunNotFound, run_id));
  return std::move(*run);
}

Result<Task> SelectTask(db::Db& db, std::string_view run_id, std::string_view task_id) {
  TRY_ASSIGN(
      auto stmt,
      db.Query("SELECT " + std::string(kTaskColumns) + " FROM tasks WHERE run_id = ? AND task_id = ?", run_id, task_id),
      "scan task");
  TRY_ASSIGN(auto task, stmt.One(ReadTask), "scan task");
  // The error names both halves of the key, since the lookup is by run and task together: task
  // "zz" of run "r" gives "r/zz".
  if (!task) return Fail(KindError(ErrorKind::TaskNotFound, std::string(run_id) + "/" + std::string(task_id)));
  return std::move(*task);
}

Result<TaskAttempt> SelectAttempt(db::Db& db, std::string_view run_id, std::string_view task_id, int64_t attempt_no) {
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT " + std::string(kAttemptColumns) +
                          " FROM task_attempts WHERE run_id = ? AND task_id = ? AND attempt_no = ?",
                      run_id, task_id, attempt_no),
             "scan attempt");
  TRY_ASSIGN(auto attempt, stmt.One(ReadAttempt), "scan attempt");
  if (!attempt) {
    return Fail(KindError(ErrorKind::InvalidState, "attempt " + std::string(run_id) + "/" + std::string(task_id) + "/" +
                                                       std::to_string(attempt_no) + " not found"));
  }
  return std::move(*attempt);
}

Result<std::optional<TaskAttempt>> FindAttemptHolding(db::Db& db, std::string_view worktree_path,
                                                      std::string_view branch_name) {
  // The blank tests look at the stored column, not the argument. With an empty worktree_path
  // argument, a row holding '' fails the first half of its condition and a row holding a path
  // fails the second, so only the branch can match. NULL columns match neither way. The ordering
  // makes the one row returned predictable when several hold the same path or branch.
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT " + std::string(kAttemptColumns) +
                          " FROM task_attempts WHERE (worktree_path <> '' AND worktree_path = ?)"
                          " OR (branch_name <> '' AND branch_name = ?) ORDER BY run_id, task_id, attempt_no LIMIT 1",
                      worktree_path, branch_name),
             "look up attempt holding worktree");
  TRY_ASSIGN(auto attempt, stmt.One(ReadAttempt), "look up attempt holding worktree");
  return attempt;
}

std::string AttemptLabel(const TaskAttempt& attempt) {
  return attempt.run_id + "/" + attempt.task_id + " attempt " + std::to_string(attempt.attempt_no);
}

// Only the tasks table is asked, so an unknown run gives an empty list rather than RunNotFound; a
// caller that must tell the two apart has to call SelectRun as well.
Result<std::vector<Task>> ListTasksForRun(db::Db& db, std::string_view run_id) {
  TRY_ASSIGN(
      auto stmt,
      db.Query("SELECT " + std::string(kTaskColumns) + " FROM tasks WHERE run_id = ? ORDER BY created_at ASC", run_id),
      "query tasks for run");
  TRY_ASSIGN(auto tasks, stmt.All(ReadTask), "iterate tasks for run");
  return tasks;
}

void WriteJson(protocol::JsonWriter& w, const Run& run) {
  w.BeginObject()
      .Field("run_id", run.run_id)
      .Field("goal", run.goal)
      .Field("summary", run.summary)
      .Field("status", run.status);
  WriteJsonTime(w, "created_at", run.created_at);
  WriteJsonTime(w, "updated_at", run.updated_at);
  w.EndObject();
}

void WriteJson(protocol::JsonWriter& w, const Task& t) {
  w.BeginObject()
      .Field("run_id", t.run_id)
      .Field("task_id", t.task_id)
      .Field("title", t.title)
      .Field("summary", t.summary)
      .Field("status", t.status)
      .FieldOmitEmpty("default_to", t.default_to)
      .Field("priority", t.priority)
      .FieldRaw("acceptance_json", t.acceptance_json);
  // Zero stands for a task without an attempt, so the member is left out instead of printing an
  // attempt number that does not exist.
  if (t.latest_attempt_no != 0) w.FieldInt("latest_attempt_no", t.latest_attempt_no);
  WriteJsonTime(w, "created_at", t.created_at);
  WriteJsonTime(w, "updated_at", t.updated_at);
  w.EndObject();
}

void WriteJson(protocol::JsonWriter& w, const TaskAttempt& a) {
  w.BeginObject();
  WriteAttemptMembers(w, a);
  w.EndObject();
}

// Needs an object already open on the writer and leaves it open. Empty nullable columns are
// dropped, but assigned_to and thread_id are written even when empty.
void WriteAttemptMembers(protocol::JsonWriter& w, const TaskAttempt& a) {
  w.Field("run_id", a.run_id)
      .Field("task_id", a.task_id)
      .FieldInt("attempt_no", a.attempt_no)
      .Field("assigned_to", a.assigned_to)
      .Field("thread_id", a.thread_id)
      .FieldOmitEmpty("base_ref", a.base_ref)
      .FieldOmitEmpty("base_commit", a.base_commit)
      .FieldOmitEmpty("branch_name", a.branch_name)
      .FieldOmitEmpty("worktree_path", a.worktree_path)
      .FieldOmitEmpty("workspace_status", a.workspace_status)
      .FieldOmitEmpty("result_commit", a.result_commit)
      .Field("status", a.status);
  WriteJsonTime(w, "created_at", a.created_at);
  WriteJsonTime(w, "updated_at", a.updated_at);
}

void WriteJson(protocol::JsonWriter& w, const TaskDependency& d) {
  w.BeginObject()
      .Field("run_id", d.run_id)
      .Field("task_id", d.task_id)
      .Field("depends_on_task_id", d.depends_on_task_id)
      .EndObject();
}

// An empty thread_id is dropped while an empty task_id is still written, as for an event about the
// whole run. The payload goes in as raw JSON, so the stored text must itself be valid JSON.
void WriteJson(protocol::JsonWriter& w, const RunEvent& e) {
  w.BeginObject()
      .FieldInt("event_id", e.event_id)
      .Field("type", e.type)
      .Field("run_id", e.run_id)
      .Field("task_id", e.task_id)
      .FieldOmitEmpty("thread_id", e.thread_id)
      .Field("summary", e.summary)
      .FieldRaw("payload", e.payload);
  WriteJsonTime(w, "created_at", e.created_at);
  w.EndObject();
}

void WriteJson(protocol::JsonWriter& w, const BlockedTask& b) {
  w.BeginObject().Key("task");
  WriteJson(w, b.task);
  w.Key("attempt");
  WriteJson(w, b.attempt);
  w.Key("question");
  WriteJson(w, b.question);
  w.EndObject();
}

void WriteJson(protocol::JsonWriter& w, const StalledTask& s) {
  w.BeginObject().Key("task");
  WriteJson(w, s.task);
  w.Key("attempt");
  WriteJson(w, s.attempt);
  w.Key("thread");
  WriteJson(w, s.thread);
  w.Field("reason", s.reason);
  WriteJsonTime(w, "stalled_since", s.since);
  w.Field("state", s.state);
  // "runner" is left out both when there is no lease row and when the lease names no host, so its
  // absence does not prove that the thread has no lease. Inside it, each time appears only if it
  // was recorded.
  if (s.lease && !s.lease->runner_host.empty()) {
    const ThreadLease& l = *s.lease;
    w.Key("runner").BeginObject().Field("host", l.runner_host).FieldInt("pid", l.runner_pid);
    if (l.renewed_at) WriteJsonTime(w, "renewed_at", *l.renewed_at);
    if (l.output_at) WriteJsonTime(w, "output_at", *l.output_at);
    w.EndObject();
  }
  w.EndObject();
}

void WriteJson(protocol::JsonWriter& w, const RescuedTask& r) {
  w.BeginObject().Key("task");
  WriteJson(w, r.task);
  w.Key("attempt");
  WriteJson(w, r.attempt);
  w.Key("thread");
  WriteJson(w, r.thread);
  w.Key("message");
  WriteJson(w, r.message);
  w.Key("previous_attempt");
  WriteJson(w, r.previous_attempt);
  w.Field("reason", r.reason);
  w.EndObject();
}

// Members come out sorted by status because the map is ordered. A status without an entry is
// absent, not 0.
void WriteJson(protocol::JsonWriter& w, const TaskCounts& counts) {
  w.BeginObject();
  for (const auto& [status, n] : counts) w.FieldInt(status, n);
  w.EndObject();
}

// The text begins with a space for either kind, so it can follow "FROM tasks t" directly; the
// alias "t" is the caller's to provide. A task whose latest_attempt_no is NULL equals no attempt:
// Inner drops it, Left keeps it with NULL in the "a" columns. Both tables have columns such as
// run_id, so the unprefixed column lists would be ambiguous in a query with this join.
std::string LatestAttemptJoin(JoinKind kind) {
  return std::string(kind == JoinKind::Left ? " LEFT" : "") +
         " JOIN task_attempts a ON a.run_id = t.run_id AND a.task_id = t.task_id AND a.attempt_no = "
         "t.latest_attempt_no";
}

}  // namespace store
