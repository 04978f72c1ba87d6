// Row readers, single-row selects and JSON forms of the scheduler's records.
#include "store/vantry_records.h"

#include "store/vantry_store.h"
#include "base/time.h"

namespace store {

// Reads columns by position from offset c, so the assignments must follow the order of
// kRunColumns. Adding or moving a column in that list without changing the offsets here puts
// values in the wrong fields with no error, since nearly all are read as text.
Run ScanRun(const db::Stmt& r, int c) {
  Run run;
  run.run_id = r.Text(c + 0);
  run.goal = r.Text(c + 1);
  run.summary = r.Text(c + 2);
  run.status = r.Text(c + 3);
  run.created_at = ParseTime(r.Text(c + 4));
  run.updated_at = ParseTime(r.Text(c + 5));
  return run;
}

// Takes eleven consecutive columns, c + 0 to c + 10, in the order of kTaskColumns. A change in
// that number also moves the place where a joined attempt begins.
Task ScanTask(const db::Stmt& r, int c) {
  Task t;
  t.run_id = r.Text(c + 0);
  t.task_id = r.Text(c + 1);
  t.title = r.Text(c + 2);
  t.summary = r.Text(c + 3);
  t.status = r.Text(c + 4);
  t.default_to = r.Text(c + 5);
  t.priority = r.Text(c + 6);
  t.acceptance_json = r.Text(c + 7);
  // AddTask stores NULL until a task has an attempt. Mapping it to 0 lets callers treat 0 as "no
  // attempt yet", and WriteJson leaves the field out for that value.
  t.latest_attempt_no = r.IsNull(c + 8) ? 0 : r.Int(c + 8);
  t.created_at = ParseTime(r.Text(c + 9));
  t.updated_at = ParseTime(r.Text(c + 10));
  return t;
}

// Unlike the task's latest_attempt_no, attempt_no is read without a NULL check, because it is part
// of the key by which SelectAttempt finds the row.
TaskAttempt ScanAttempt(const db::Stmt& r, int c) {
  TaskAttempt a;
  a.run_id = r.Text(c + 0);
  a.task_id = r.Text(c + 1);
  a.attempt_no = r.Int(c + 2);
  a.assigned_to = r.Text(c + 3);
  a.thread_id = r.Text(c + 4);
  a.base_ref = r.Text(c + 5);
  a.base_commit = r.Text(c + 6);
  a.branch_name = r.Text(c + 7);
  a.worktree_path = r.Text(c + 8);
  a.workspace_status = r.Text(c + 9);
  a.result_commit = r.Text(c + 10);
  a.status = r.Text(c + 11);
  a.created_at = ParseTime(r.Text(c + 12));
  a.updated_at = ParseTime(r.Text(c + 13));
  return a;
}

// Expects a joined row that lists the task columns first and the attempt columns straight after
// them. ScanTask uses columns 0 to 10, so the attempt has to begin at 11 and its attempt_no sits
// at 13. Both outputs are overwritten and must not be null.
void ScanTaskAndAttempt(const db::Stmt& r, Task* task, TaskAttempt* attempt) {
  *task = ScanTask(r, 0);
  *attempt = ScanAttempt(r, kTaskColumnCount);
}

// The payload is kept as the stored text and not parsed here; WriteJson later copies it into the
// output as it is.
RunEvent ScanRunEvent(const db::Stmt& r, int c) {
  RunEvent e;
  e.event_id = r.Int(c + 0);
  e.type = r.Text(c + 1);
  e.run_id = r.Text(c + 2);
  e.task_id = r.Text(c + 3);
  e.thread_id = r.Text(c + 4);
  e.summary = r.Text(c + 5);
  e.payload = r.Text(c + 6);
  e.created_at = ParseTime(r.Text(c + 7));
  return e;
}

// Also serves as the existence check of operations that drop the returned record, so a missing run
// must stay an error and not become an empty Run.
Result<Run> SelectRun(db::Db& db, std::string_view run_id) {
  auto stmt = db.Prepare("SELECT " + std::string(kRunColumns) + " FROM runs WHERE run_id = ?");
  if (!stmt) return Fail(Wrap("scan run", stmt.error()));
  stmt->BindAll(run_id);
  auto row = stmt->Step();
  if (!row) return Fail(Wrap("scan run", row.error()));
  // The outer result tells whether the step worked, the inner value whether it produced a row.
  // Testing them apart keeps a database failure from being reported as a missing run.
  if (!*row) return Fail(KindError(ErrorKind::RunNotFound, run_id));
  return ScanRun(*stmt);
}

// A task is looked up by run and task id together. When there is no row the error names both, for
// example "r1/t2".
Result<Task> SelectTask(db::Db& db, std::string_view run_id, std::string_view task_id) {
  auto stmt = db.Prepare("SELECT " + std::string(kTaskColumns) + " FROM tasks WHERE run_id = ? AND task_id = ?");
  if (!stmt) return Fail(Wrap("scan task", stmt.error()));
  stmt->BindAll(run_id, task_id);
  auto row = stmt->Step();
  if (!row) return Fail(Wrap("scan task", row.error()));
  if (!*row) return Fail(KindError(ErrorKind::TaskNotFound, std::string(run_id) + "/" + std::string(task_id)));
  return ScanTask(*stmt);
}

Result<TaskAttempt> SelectAttempt(db::Db& db, std::string_view run_id, std::string_view task_id,
                                  int64_t attempt_no) {
  auto stmt = db.Prepare("SELECT " + std::string(kAttemptColumns) +
                         " FROM task_attempts WHERE run_id = ? AND task_id = ? AND attempt_no = ?");
  if (!stmt) return Fail(Wrap("scan attempt", stmt.error()));
  stmt->BindAll(run_id, task_id, attempt_no);
  auto row = stmt->Step();
  if (!row) return Fail(Wrap("scan attempt", row.error()));
  // A missing attempt is reported as InvalidState, not as a not-found kind as for runs and tasks,
  // so callers that branch on the kind must expect that. The detail reads like "attempt r1/t2/3
  // not found".
  if (!*row)
    return Fail(KindError(ErrorKind::InvalidState, "attempt " + std::string(run_id) + "/" +
                                                           std::string(task_id) + "/" +
                                                           std::to_string(attempt_no) + " not found"));
  return ScanAttempt(*stmt);
}

// A run without tasks, or an unknown run id, gives an empty list and no error; callers that care
// must check the run first. Sorting is by created_at alone, so tasks with equal times have no
// guaranteed order.
Result<std::vector<Task>> ListTasksForRun(db::Db& db, std::string_view run_id) {
  auto stmt = db.Prepare("SELECT " + std::string(kTaskColumns) +
                         " FROM tasks WHERE run_id = ? ORDER BY created_at ASC");
  if (!stmt) return Fail(Wrap("query tasks for run", stmt.error()));
  stmt->BindAll(run_id);
  std::vector<Task> tasks;
  while (true) {
    auto row = stmt->Step();
    // A failure part of the way through discards the rows read so far, so a caller never takes a
    // partial list for the whole.
    if (!row) return Fail(Wrap("iterate tasks for run", row.error()));
    if (!*row) break;
    tasks.push_back(ScanTask(*stmt));
  }
  return tasks;
}

// Clearing finished_ lets an object that has already finished be armed again. Arming twice in a
// row replaces the first callback without running it.
void WorkspaceFinalizer::Arm(std::function<void()> cleanup) {
  cleanup_ = std::move(cleanup);
  finished_ = false;
}

void WorkspaceFinalizer::Finish(bool committed) {
  if (finished_) return;
  // Set before the callback runs, so a call to Finish from inside it, or later from the
  // destructor, returns at once.
  finished_ = true;
  auto cleanup = std::move(cleanup_);
  // A moved-from std::function has an unspecified value, so the member is emptied explicitly.
  cleanup_ = nullptr;
  if (!committed && cleanup) cleanup();
}

void WriteJson(protocol::JsonWriter& w, const Run& run) {
  w.BeginObject()
      .Field("run_id", run.run_id)
      .Field("goal", run.goal)
      .Field("summary", run.summary)
      .Field("status", run.status);
  // The times go through a helper that writes into the object still open on w, so these calls must
  // stay before EndObject.
  WriteJsonTime(w, "created_at", run.created_at);
  WriteJsonTime(w, "updated_at", run.updated_at);
  w.EndObject();
}

// acceptance_json is embedded as raw JSON, not as a quoted string, so it must hold one valid JSON
// value or the whole output breaks. AddTask validates it and stores "[]" when none is given.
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
  if (t.latest_attempt_no != 0) w.FieldInt("latest_attempt_no", t.latest_attempt_no);
  WriteJsonTime(w, "created_at", t.created_at);
  WriteJsonTime(w, "updated_at", t.updated_at);
  w.EndObject();
}

// The columns that may be NULL are left out when empty, so a reader of the JSON sees an absent key
// and not "". The other fields are written even when empty.
void WriteJson(protocol::JsonWriter& w, const TaskAttempt& a) {
  w.BeginObject()
      .Field("run_id", a.run_id)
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
  w.EndObject();
}

void WriteJson(protocol::JsonWriter& w, const TaskDependency& d) {
  w.BeginObject()
      .Field("run_id", d.run_id)
      .Field("task_id", d.task_id)
      .Field("depends_on_task_id", d.depends_on_task_id)
      .EndObject();
}

// task_id is written even when empty, as it is for the "run_initialized" event, which belongs to
// no task. The payload is raw JSON and must be valid for the same reason as a task's
// acceptance_json.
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

// Each Key must be followed by exactly one value, which the nested WriteJson call supplies as a
// complete object.
void WriteJson(protocol::JsonWriter& w, const BlockedTask& b) {
  w.BeginObject().Key("task");
  WriteJson(w, b.task);
  w.Key("attempt");
  WriteJson(w, b.attempt);
  w.Key("question");
  WriteJson(w, b.question);
  w.EndObject();
}

// The statuses themselves are the keys, for example {"done":2,"ready":1}. A status that no task
// has is absent rather than 0, and a run without tasks gives {}.
void WriteJson(protocol::JsonWriter& w, const TaskCounts& counts) {
  w.BeginObject();
  for (const auto& [status, n] : counts) w.FieldInt(status, n);
  w.EndObject();
}

}  // namespace store
