// The ready list and dispatch: one ready task becomes an attempt, an inbox
// thread addressed to the worker and its first "task" message, all recorded
// in one transaction. An optional workspace is prepared for the attempt
// before that transaction begins, and undone when it does not commit.
#include "store/vantry_store.h"

namespace store {

namespace {

constexpr int64_t kDefaultReadyLimit = 20;

Error InvalidInput(std::string_view detail) { return SentinelErrorf(Sentinel::InvalidInput, detail); }

Error NotReadyForDispatch(const std::string& task_id) {
  return SentinelErrorf(Sentinel::InvalidState, "task " + task_id + " is not ready for dispatch");
}

// Whether the readiness refresh at the start of the recording transaction
// would leave the task "ready": a planned task whose dependencies are all
// done counts, so it can be dispatched as soon as its last one finished.
Result<bool> ReadyAfterRefresh(db::Db& db, const Task& task) {
  if (task.status != "ready" && task.status != "planned") return false;
  return dependenciesSatisfied(db, task.run_id, task.task_id);
}

// The run and the task, read in one snapshot; the task must be ready, or
// become ready by the refresh.
Result<Task> ReadDispatchableTask(db::Db& db, std::string_view run_id, std::string_view task_id) {
  auto read = db::Tx::Begin(db, db::TxKind::Deferred);
  if (!read) return Fail(Wrap("begin dispatch read transaction", read.error()));
  if (auto run = selectRun(db, run_id); !run) return Fail(run.error());
  auto task = selectTask(db, run_id, task_id);
  if (!task) return Fail(task.error());
  auto ready = ReadyAfterRefresh(db, *task);
  if (!ready) return Fail(ready.error());
  if (!*ready) return Fail(NotReadyForDispatch(task->task_id));
  return task;  // the read transaction ends here; it wrote nothing
}

// True when the task is no longer what `seen` showed: another attempt was
// recorded, or it is not ready any more.
Result<bool> TaskMovedOn(db::Db& db, const Task& seen) {
  auto now = selectTask(db, seen.run_id, seen.task_id);
  if (!now) return Fail(now.error());
  if (now->latest_attempt_no != seen.latest_attempt_no) return true;
  auto ready = ReadyAfterRefresh(db, *now);
  if (!ready) return Fail(ready.error());
  return !*ready;
}

}  // namespace

Result<std::vector<Task>> VantryStore::ListReadyTasks(const ListReadyInput& input) {
  if (IsBlank(input.run_id)) return Fail(InvalidInput("run id is required"));
  int64_t limit = input.limit < 1 ? kDefaultReadyLimit : input.limit;
  Time now = nowUTC();

  auto tx = db::Tx::Begin(db_);
  if (!tx) return Fail(Wrap("begin list ready transaction", tx.error()));
  if (auto run = selectRun(db_, input.run_id); !run) return Fail(run.error());
  if (auto st = refreshRunStatus(db_, input.run_id, now); !st) return Fail(st.error());
  auto stmt = db_.Prepare("SELECT " + std::string(kTaskColumns) +
                          " FROM tasks WHERE run_id = ? AND status = 'ready'"
                          " ORDER BY CASE priority WHEN 'high' THEN 0 WHEN 'normal' THEN 1 ELSE 2 END,"
                          " created_at ASC LIMIT ?");
  if (!stmt) return Fail(Wrap("query ready tasks", stmt.error()));
  stmt->BindAll(input.run_id, limit);
  std::vector<Task> tasks;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(Wrap("iterate ready tasks", row.error()));
    if (!*row) break;
    tasks.push_back(scanTask(*stmt));
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap("commit list ready transaction", st.error()));
  return tasks;
}

Result<DispatchResult> VantryStore::DispatchTask(const DispatchInput& input) {
  if (IsBlank(input.run_id)) return Fail(InvalidInput("run id is required"));
  if (IsBlank(input.task_id)) return Fail(InvalidInput("task id is required"));

  // Declared before any transaction: on every failure the transaction is
  // rolled back first (releasing the write lock) and a prepared workspace is
  // removed afterwards, when the finalizer goes out of scope unfinished.
  WorkspaceFinalizer finalizer;

  // A short read decides whether the task may be dispatched at all, so that
  // nothing is provisioned for a task that is missing or not ready.
  auto task = ReadDispatchableTask(db_, input.run_id, input.task_id);
  if (!task) return Fail(task.error());

  // The workspace is provisioned with no transaction open: git may take
  // seconds on a large tree, and meanwhile workers and other leaders write.
  auto prepared =
      PrepareDispatch(*task, input.to_agent, input.base_ref, input.prepare_workspace, finalizer);
  if (!prepared) {
    // When another dispatch took the task meanwhile, that is the news, not
    // the workspace it left in the way.
    if (auto moved = TaskMovedOn(db_, *task); moved && *moved) return Fail(NotReadyForDispatch(task->task_id));
    return Fail(prepared.error());
  }

  Time now = nowUTC();
  auto tx = db::Tx::Begin(db_);
  if (!tx) return Fail(Wrap("begin dispatch transaction", tx.error()));
  if (auto run = selectRun(db_, input.run_id); !run) return Fail(run.error());
  if (auto st = refreshReadyStates(db_, input.run_id, now); !st) return Fail(st.error());
  auto current = selectTask(db_, input.run_id, input.task_id);
  if (!current) return Fail(current.error());
  if (current->status != "ready") return Fail(NotReadyForDispatch(current->task_id));

  auto result = dispatchTaskTx(db_, *current, input.body, *prepared, now);
  if (!result) return Fail(result.error());
  if (auto st = updateRunAggregateStatus(db_, input.run_id, now); !st) return Fail(st.error());
  if (auto st = tx->Commit(); !st) return Fail(Wrap("commit dispatch transaction", st.error()));
  finalizer.Finish(true);
  return result;
}

Result<PreparedDispatch> PrepareDispatch(const Task& task, std::string_view to_agent, std::string_view base_ref,
                                         const DispatchWorkspacePreparer& prepare, WorkspaceFinalizer& finalizer) {
  PreparedDispatch out;
  out.agent = TrimSpace(to_agent);
  if (out.agent.empty()) out.agent = task.default_to;
  if (out.agent.empty()) return Fail(InvalidInput("dispatch target agent is required"));
  out.attempt_no = task.latest_attempt_no + 1;
  out.workspace.base_ref = TrimSpace(base_ref);
  if (prepare) {
    auto prepared = prepare(task, out.attempt_no);
    if (!prepared) return Fail(prepared.error());
    out.workspace = std::move(prepared->workspace);
    finalizer.Arm(std::move(prepared->cleanup));
  }
  return out;
}

Result<DispatchResult> dispatchTaskTx(db::Db& tx, const Task& task, std::string_view body,
                                      const PreparedDispatch& prepared, const Time& now) {
  const std::string& agent = prepared.agent;
  const int64_t attempt_no = prepared.attempt_no;
  const DispatchWorkspace& workspace = prepared.workspace;
  if (task.latest_attempt_no + 1 != attempt_no) {
    return Fail(SentinelErrorf(Sentinel::InvalidState, "task " + task.task_id + " changed while attempt " +
                                                            std::to_string(attempt_no) +
                                                            " was being prepared; try again"));
  }

  std::string thread_id = newID("thr");
  std::string message_id = newID("msg");
  std::string payload = buildDispatchPayload(task, attempt_no, workspace);

  DispatchResult out;
  Thread& thread = out.thread;
  thread.thread_id = thread_id;
  thread.run_id = task.run_id;
  thread.task_id = task.task_id;
  thread.subject = task.title;
  thread.created_by = "vantry";
  thread.assigned_to = agent;
  thread.status = "pending";
  thread.priority = task.priority;
  thread.latest_message_id = message_id;
  thread.created_at = thread.updated_at = now;
  std::string at = formatTime(now);
  auto inserted = tx.Execute(
      "INSERT INTO threads (thread_id, run_id, task_id, subject, created_by, assigned_to, status, priority, "
      "latest_message_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      thread.thread_id, thread.run_id, thread.task_id, thread.subject, thread.created_by, thread.assigned_to,
      thread.status, thread.priority, thread.latest_message_id, at, at);
  if (!inserted) return Fail(Wrap("insert dispatch thread", inserted.error()));

  Message& message = out.message;
  message.message_id = message_id;
  message.thread_id = thread_id;
  message.from_agent = "vantry";
  message.to_agent = agent;
  message.kind = "task";
  message.summary = task.summary.empty() ? task.title : task.summary;
  message.body = body;
  message.payload_json = payload;
  message.created_at = now;
  if (auto st = insertMessage(tx, message); !st) return Fail(st.error());

  EventInput created;
  created.run_id = task.run_id;
  created.task_id = task.task_id;
  created.thread_id = thread_id;
  created.source = "inbox";
  created.event_type = "thread_created";
  created.message_id = message_id;
  created.summary = message.summary;
  created.payload_json = payload;
  created.created_at = now;
  if (auto st = insertEvent(tx, created); !st) return Fail(st.error());

  TaskAttempt& attempt = out.attempt;
  attempt.run_id = task.run_id;
  attempt.task_id = task.task_id;
  attempt.attempt_no = attempt_no;
  attempt.assigned_to = agent;
  attempt.thread_id = thread_id;
  auto base_ref_col = nullIfEmpty(workspace.base_ref);
  auto base_commit_col = nullIfEmpty(workspace.base_commit);
  auto branch_col = nullIfEmpty(workspace.branch_name);
  auto worktree_col = nullIfEmpty(workspace.worktree_path);
  auto workspace_status_col = nullIfEmpty(workspace.workspace_status);
  attempt.base_ref = base_ref_col.value_or("");
  attempt.base_commit = base_commit_col.value_or("");
  attempt.branch_name = branch_col.value_or("");
  attempt.worktree_path = worktree_col.value_or("");
  attempt.workspace_status = workspace_status_col.value_or("");
  attempt.status = "dispatched";
  attempt.created_at = attempt.updated_at = now;
  inserted = tx.Execute(
      "INSERT INTO task_attempts (run_id, task_id, attempt_no, assigned_to, thread_id, base_ref, base_commit, "
      "branch_name, worktree_path, workspace_status, result_commit, status, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?)",
      attempt.run_id, attempt.task_id, attempt.attempt_no, attempt.assigned_to, attempt.thread_id, base_ref_col,
      base_commit_col, branch_col, worktree_col, workspace_status_col, attempt.status, at, at);
  if (!inserted) return Fail(Wrap("insert task attempt", inserted.error()));

  auto updated = tx.Execute(
      "UPDATE tasks SET status = 'dispatched', latest_attempt_no = ?, updated_at = ? WHERE run_id = ? AND task_id = ?",
      attempt_no, at, task.run_id, task.task_id);
  if (!updated) return Fail(Wrap("update task dispatch status", updated.error()));

  EventInput dispatched = vantryEvent("task_dispatched", task.run_id, task.task_id, message.summary, payload, now);
  dispatched.thread_id = thread_id;
  dispatched.message_id = message_id;
  if (auto st = insertEvent(tx, dispatched); !st) return Fail(st.error());

  out.task = task;
  out.task.status = "dispatched";
  out.task.latest_attempt_no = attempt_no;
  out.task.updated_at = now;
  return out;
}

std::string buildDispatchPayload(const Task& task, int64_t attempt_no, const DispatchWorkspace& workspace) {
  JsonMap payload;
  payload.Set("run_id", task.run_id)
      .Set("task_id", task.task_id)
      .SetInt("attempt_no", attempt_no)
      .Set("title", task.title)
      .Set("summary", task.summary)
      .Set("priority", task.priority);
  if (!task.acceptance_json.empty()) payload.SetDecoded("acceptance", task.acceptance_json);
  auto optional = [&](const char* key, std::string_view value) {
    std::string_view v = TrimSpace(value);
    if (!v.empty()) payload.Set(key, v);
  };
  optional("base_ref", workspace.base_ref);
  optional("base_commit", workspace.base_commit);
  optional("branch_name", workspace.branch_name);
  optional("worktree_path", workspace.worktree_path);
  optional("workspace_status", workspace.workspace_status);
  return payload.Marshal();
}

Result<TaskWithAttempt> VantryStore::GetTaskWithLatestAttempt(std::string_view run_id, std::string_view task_id) {
  auto task = selectTask(db_, run_id, task_id);
  if (!task) return Fail(task.error());
  TaskWithAttempt out{std::move(*task), std::nullopt};
  if (out.task.latest_attempt_no == 0) return out;
  auto attempt = selectAttempt(db_, run_id, task_id, out.task.latest_attempt_no);
  if (!attempt) return Fail(attempt.error());
  out.attempt = std::move(*attempt);
  return out;
}

}  // namespace store
