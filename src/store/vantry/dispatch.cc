// The ready list and dispatch: one ready task becomes an attempt, an inbox
// thread addressed to the worker and its first "task" message, all recorded
// in one transaction. An optional workspace is prepared for the attempt
// before that transaction begins, and undone when it does not commit.
#include "store/vantry/dispatch.h"

#include <limits>

#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"
#include "store/sql_text.h"
#include "store/stored_json.h"
#include "store/thread_write.h"
#include "store/vantry/run_status.h"
#include "store/vantry/task_inputs.h"
#include "store/vantry/vantry_store.h"

namespace store {

namespace {

constexpr int64_t kDefaultReadyLimit = 20;

Error InvalidInput(std::string_view detail) { return KindError(ErrorKind::InvalidInput, detail); }

// "task x is not ready for dispatch", and why: the dependencies it waits
// for with their statuses ("it waits for a (running), b (planned)"), or the
// status it has moved on to ("it is dispatched").
Error NotReadyForDispatch(db::Db& db, const Task& task) {
  std::string text = "task " + task.task_id + " is not ready for dispatch";
  if (task.status != "planned" && task.status != "ready") {
    text += ": it is " + task.status;
  } else if (auto waits = UnfinishedDependencies(db, task.run_id, task.task_id); waits && !waits->empty()) {
    text += ": it waits for ";
    for (size_t i = 0; i < waits->size(); ++i)
      text += (i ? ", " : "") + (*waits)[i].task_id + " (" + (*waits)[i].status + ")";
  }
  return KindError(ErrorKind::InvalidState, text);
}

// Whether the readiness refresh at the start of the recording transaction
// would leave the task "ready": a planned task whose dependencies are all
// done counts, so it can be dispatched as soon as its last one finished.
Result<bool> ReadyAfterRefresh(db::Db& db, const Task& task) {
  if (task.status != "ready" && task.status != "planned") return false;
  return DependenciesSatisfied(db, task.run_id, task.task_id);
}

// A task held back by the scope of another task at work, unless the
// dispatch overrides the hold.
Status CheckScopeHold(db::Db& db, const Task& task, bool allow_overlap) {
  if (allow_overlap) return {};
  TRY_ASSIGN(auto holds, ScopeHolds::Load(db, task.run_id));
  if (auto hold = holds.HoldOn(task.task_id)) {
    return Fail(KindError(ErrorKind::InvalidState, "task " + task.task_id + " is held back: " + ScopeHoldText(*hold) +
                                                       "; pass --allow-overlap to dispatch it anyway"));
  }
  return {};
}

// The run and the task, read in one snapshot; the task must be ready, or
// become ready by the refresh, and not held back by another's scope.
Result<Task> ReadDispatchableTask(db::Db& db, std::string_view run_id, std::string_view task_id, bool allow_overlap) {
  TRY_ASSIGN(auto read, db::Tx::Begin(db, db::TxKind::Deferred), "begin dispatch read transaction");
  TRY(SelectRun(db, run_id));
  TRY_ASSIGN(auto task, SelectTask(db, run_id, task_id));
  TRY_ASSIGN(auto ready, ReadyAfterRefresh(db, task));
  if (!ready) return Fail(NotReadyForDispatch(db, task));
  TRY(CheckScopeHold(db, task, allow_overlap));
  return task;  // the read transaction ends here; it wrote nothing
}

// True when the task is no longer what `seen` showed: another attempt was
// recorded, or it is not ready any more.
Result<bool> TaskMovedOn(db::Db& db, const Task& seen) {
  TRY_ASSIGN(auto now, SelectTask(db, seen.run_id, seen.task_id));
  if (now.latest_attempt_no != seen.latest_attempt_no) return true;
  TRY_ASSIGN(auto ready, ReadyAfterRefresh(db, now));
  return !ready;
}

}  // namespace

Result<std::vector<Task>> VantryStore::ListReadyTasks(const ListReadyInput& input) {
  if (IsBlank(input.run_id)) return Fail(InvalidInput("run id is required"));
  int64_t limit = input.limit < 1 ? kDefaultReadyLimit : input.limit;
  TRY_ASSIGN(const Time now, db_.Now());
  TRY(RefreshRunStatusIfStale(db_, input.run_id, now));
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_, db::TxKind::Deferred), "begin list ready transaction");
  TRY(SelectRun(db_, input.run_id));
  TRY_ASSIGN(auto holds, ScopeHolds::Load(db_, input.run_id));
  TRY_ASSIGN(auto stmt,
             db_.Prepare("SELECT " + std::string(kTaskColumns) +
                         " FROM tasks WHERE run_id = ? AND status = 'ready'"
                         " ORDER BY " +
                         PriorityRankSql("priority") + ", created_at ASC LIMIT ?"),
             "query ready tasks");
  // With scopes, tasks held back are skipped, so the limit cannot be
  // applied to the query; a run without scopes reads only what it lists.
  stmt.BindAll(input.run_id, holds.empty() ? limit : std::numeric_limits<int64_t>::max());
  std::vector<Task> tasks;
  TRY(stmt.ForEachWhile([&](db::Row& r) {
    Task task = ReadTask(r);
    // Listed in order: a task is held by one at work, or by one listed
    // before it, which a dispatch of the list takes first.
    if (!holds.HoldOn(task.task_id)) {
      holds.Take(task.task_id);
      tasks.push_back(std::move(task));
    }
    return static_cast<int64_t>(tasks.size()) < limit;
  }),
      "iterate ready tasks");
  TRY(tx.Commit(), "commit list ready transaction");
  return tasks;
}

Result<int64_t> VantryStore::CountReadyTasks(std::string_view run_id, int64_t cap) {
  TRY_ASSIGN(auto stmt,
             db_.Prepare("SELECT count(*) FROM (SELECT 1 FROM tasks WHERE run_id = ? AND status = 'ready' LIMIT ?) AS ready"),
             "count ready tasks");
  stmt.BindAll(run_id, cap);
  int64_t count = 0;
  TRY(stmt.ForEach([&](db::Row& r) { count = r.Int(); }), "count ready tasks");
  return count;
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
  TRY_ASSIGN(auto task, ReadDispatchableTask(db_, input.run_id, input.task_id, input.allow_overlap));

  // The workspace is provisioned with no transaction open: git may take
  // seconds on a large tree, and meanwhile workers and other leaders write.
  auto prepared = PrepareDispatch(task, input.to_agent, input.base_ref, input.prepare_workspace, finalizer);
  if (!prepared) {
    // When another dispatch took the task meanwhile, that is the news, not
    // the workspace it left in the way.
    if (auto moved = TaskMovedOn(db_, task); moved && *moved) {
      auto now = SelectTask(db_, task.run_id, task.task_id);
      return Fail(NotReadyForDispatch(db_, now ? *now : task));
    }
    return Fail(prepared.error());
  }

  TRY_ASSIGN(Time now, db_.Now());
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin dispatch transaction");
  TRY(SelectRun(db_, input.run_id));
  TRY(RefreshReadyStates(tx, input.run_id, now));
  TRY_ASSIGN(auto current, SelectTask(db_, input.run_id, input.task_id));
  if (current.status != "ready") return Fail(NotReadyForDispatch(db_, current));
  TRY(CheckScopeHold(db_, current, input.allow_overlap));

  TRY_ASSIGN(auto result, DispatchTaskTx(tx, current, input.body, *prepared, now));
  TRY(UpdateRunAggregateStatus(tx, input.run_id, now));
  TRY(CommitRecordedAttempts(
      db_, std::move(tx), result.thread.thread_id, [&](TxOutcome o) { finalizer.Finish(o); },
      "commit dispatch transaction"));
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
    TRY_ASSIGN(auto prepared, prepare(task, out.attempt_no));
    out.workspace = std::move(prepared.workspace);
    finalizer.Arm(std::move(prepared.cleanup));
  }
  return out;
}

Result<DispatchResult> DispatchTaskTx(db::Tx& tx, const Task& task, std::string_view body,
                                      const PreparedDispatch& prepared, const Time& now) {
  const std::string& agent = prepared.agent;
  const int64_t attempt_no = prepared.attempt_no;
  const DispatchWorkspace& workspace = prepared.workspace;
  if (task.latest_attempt_no + 1 != attempt_no) {
    return Fail(KindError(ErrorKind::InvalidState, "task " + task.task_id + " changed while attempt " +
                                                       std::to_string(attempt_no) + " was being prepared; try again"));
  }

  std::string thread_id = NewId("thr");
  std::string message_id = NewId("msg");
  std::string payload = BuildDispatchPayload(task, attempt_no, workspace, tx.db().Location());

  DispatchResult out;
  Thread thread;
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
  std::string at = FormatTime(now);

  Message message;
  message.message_id = message_id;
  message.thread_id = thread_id;
  message.from_agent = "vantry";
  message.to_agent = agent;
  message.kind = "task";
  message.summary = task.summary.empty() ? task.title : task.summary;
  message.body = body;
  message.payload_json = payload;
  message.created_at = now;
  TRY_ASSIGN(auto started, StartThread(tx, std::move(thread), std::move(message), {}, "insert dispatch thread"));
  out.thread = std::move(started.thread);
  out.message = std::move(started.message);

  TaskAttempt& attempt = out.attempt;
  attempt.run_id = task.run_id;
  attempt.task_id = task.task_id;
  attempt.attempt_no = attempt_no;
  attempt.assigned_to = agent;
  attempt.thread_id = thread_id;
  auto base_ref_col = NullIfEmpty(workspace.base_ref);
  auto base_commit_col = NullIfEmpty(workspace.base_commit);
  auto branch_col = NullIfEmpty(workspace.branch_name);
  auto worktree_col = NullIfEmpty(workspace.worktree_path);
  auto workspace_status_col = NullIfEmpty(workspace.workspace_status);
  attempt.base_ref = base_ref_col.value_or("");
  attempt.base_commit = base_commit_col.value_or("");
  attempt.branch_name = branch_col.value_or("");
  attempt.worktree_path = worktree_col.value_or("");
  attempt.workspace_status = workspace_status_col.value_or("");
  auto remote_col = NullIfEmpty(workspace.remote);
  auto remote_url_col = NullIfEmpty(workspace.remote_url);
  attempt.remote = workspace.remote;
  attempt.remote_url = workspace.remote_url;
  attempt.status = "dispatched";
  attempt.created_at = attempt.updated_at = now;
  TRY(tx.Execute(
          "INSERT INTO task_attempts (run_id, task_id, attempt_no, assigned_to, thread_id, base_ref, base_commit, "
          "branch_name, worktree_path, workspace_status, result_commit, status, created_at, updated_at, remote, "
          "remote_url) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?)",
          attempt.run_id, attempt.task_id, attempt.attempt_no, attempt.assigned_to, attempt.thread_id, base_ref_col,
          base_commit_col, branch_col, worktree_col, workspace_status_col, attempt.status, at, at, remote_col,
          remote_url_col),
      "insert task attempt");

  if (!IsBlank(workspace.landing_branch)) {
    TRY(tx.Execute("INSERT INTO run_landings (run_id, landing_branch, created_at) VALUES (?, ?, ?)"
                   " ON CONFLICT (run_id) DO NOTHING",
                   task.run_id, workspace.landing_branch, at),
        "insert landing branch");
  }

  TRY(tx.Execute("UPDATE tasks SET status = 'dispatched', latest_attempt_no = ?, updated_at = ?, next_to = NULL"
                 " WHERE run_id = ? AND "
                 "task_id = ?",
                 attempt_no, at, task.run_id, task.task_id),
      "update task dispatch status");

  EventInput dispatched = VantryEvent("task_dispatched", task.run_id, task.task_id, out.message.summary, payload, now);
  dispatched.thread_id = thread_id;
  dispatched.message_id = message_id;
  TRY(InsertEvent(tx, dispatched));

  out.task = task;
  out.task.status = "dispatched";
  out.task.latest_attempt_no = attempt_no;
  out.task.updated_at = now;
  return out;
}

std::string BuildDispatchPayload(const Task& task, int64_t attempt_no, const DispatchWorkspace& workspace,
                                 std::string_view coord_db) {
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
  optional("remote", workspace.remote);
  optional("remote_url", workspace.remote_url);
  optional("coord_db", coord_db);
  return payload.Marshal();
}

Result<TaskWithAttempt> VantryStore::GetTaskWithLatestAttempt(std::string_view run_id, std::string_view task_id) {
  TRY_ASSIGN(auto task, SelectTask(db_, run_id, task_id));
  TaskWithAttempt out{std::move(task), std::nullopt};
  if (out.task.latest_attempt_no == 0) return out;
  auto attempt = SelectAttempt(db_, run_id, task_id, out.task.latest_attempt_no);
  if (!attempt) return Fail(attempt.error());
  out.attempt = std::move(*attempt);
  return out;
}

void WorkspaceFinalizer::Arm(std::function<void()> cleanup) {
  cleanup_ = std::move(cleanup);
  finished_ = false;
}

void WorkspaceFinalizer::Finish(TxOutcome outcome) {
  if (finished_) return;
  finished_ = true;
  auto cleanup = std::move(cleanup_);
  cleanup_ = nullptr;
  if (outcome == TxOutcome::RolledBack && cleanup) cleanup();
}

Status CommitRecordedAttempts(db::Db& db, db::Tx tx, std::string_view new_thread_id,
                              const std::function<void(TxOutcome)>& settle, std::string_view context) {
  auto committed = tx.Commit();
  if (committed) {
    settle(TxOutcome::Committed);
    return {};
  }
  { db::Tx rolled_back = std::move(tx); }  // ends the transaction before the read
  TxOutcome outcome = TxOutcome::Unknown;
  if (auto stmt = db.Query("SELECT count(*) FROM threads WHERE thread_id = ?", new_thread_id)) {
    auto found = stmt->One([](db::Row& r) { return r.Int(); });
    if (found && *found && **found == 0) outcome = TxOutcome::RolledBack;
  }
  settle(outcome);
  return Fail(Wrap(context, committed.error()));
}

}  // namespace store
