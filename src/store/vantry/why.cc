// Explaining one task: its dependencies and whether it can ever start, its
// latest attempt, the lease on that attempt's thread, whether it stalled,
// an open question, and whether reconcile has news for it. Everything is
// read in one deferred transaction with the readers the listings use; the
// explanation writes nothing, not even a readiness refresh.
#include "base/strings.h"
#include "base/time.h"
#include "store/inbox/inbox_store.h"
#include "store/inbox/thread_lease.h"
#include "store/vantry/board.h"
#include "store/vantry/reconcile.h"
#include "store/vantry/run_graph.h"
#include "store/vantry/stalled.h"
#include "store/vantry/vantry_store.h"

namespace store {
namespace {

// The thread's newest question, and whether an answer came after it.
Status ReadOpenQuestion(db::Db& db, TaskExplanation& out) {
  InboxStore inbox(db);
  TRY_ASSIGN(auto detail, inbox.GetThreadForAgent(out.thread->thread_id, "", MarkRead::No));
  for (auto& m : detail.messages) {
    if (m.kind == "question") {
      out.question = std::move(m);
      out.answered = false;
    } else if (m.kind == "answer" && out.question) {
      out.answered = true;
    }
  }
  return {};
}

}  // namespace

Result<TaskExplanation> VantryStore::ExplainTask(std::string_view run_id, std::string_view task_id) {
  if (IsBlank(run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  if (IsBlank(task_id)) return Fail(KindError(ErrorKind::InvalidInput, "task id is required"));
  TaskExplanation out;
  TRY_ASSIGN(out.now, db_.Now());
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_, db::TxKind::Deferred), "begin explain task transaction");
  TRY_ASSIGN(auto graph, ReadRunGraph(db_, run_id));
  out.run = std::move(graph.run);
  TRY_ASSIGN(auto task, SelectTask(db_, run_id, task_id));
  for (auto& node : graph.tasks)
    if (node.task.task_id == task.task_id) out.node = std::move(node);
  TRY_ASSIGN(out.waits_on, UnfinishedDependencies(db_, run_id, task.task_id));

  TRY_ASSIGN(auto board, SelectTaskBoard(db_, run_id, task.task_id));
  if (!board.empty()) {
    out.attempt = std::move(board.front().attempt);
    out.lease_open = board.front().lease_open;
    out.landing = board.front().landing;
    out.lease_holder = std::move(board.front().lease_holder);
    out.lease_expires_at = board.front().lease_expires_at;
  }
  if (out.attempt && !out.attempt->thread_id.empty()) {
    // An attempt whose thread is gone is explained without it.
    auto thread = SelectThread(db_, out.attempt->thread_id);
    if (thread) {
      out.thread = std::move(*thread);
    } else if (!thread.error().Is(ErrorKind::ThreadNotFound)) {
      return Fail(thread.error());
    }
  }
  if (out.thread) {
    std::string_view mapped = TaskStatusForThread(out.thread->status);
    if (!mapped.empty() && mapped != task.status) out.reconciled_status = mapped;
    if (out.thread->status == "blocked" || task.status == "blocked") TRY(ReadOpenQuestion(db_, out));
    TRY_ASSIGN(auto lease, ReadThreadLease(db_, out.thread->thread_id));
    if (lease && !lease->runner_host.empty()) out.runner_lease = std::move(lease);
  }
  TRY_ASSIGN(auto verify, SelectVerifyStates(db_, run_id, task.task_id));
  if (auto it = verify.find(task.task_id); it != verify.end()) out.verify = std::move(it->second);
  TRY_ASSIGN(auto stalled, SelectStalledTasks(db_, run_id, task.task_id, kDefaultStalledAfter, out.now,
                                              kDefaultStalledAfter));
  TRY_ASSIGN(auto with_worktree,
             db_.Query("SELECT count(*) FROM (SELECT 1 FROM task_attempts WHERE run_id = ?"
                       " AND COALESCE(worktree_path, '') <> '' LIMIT 1) AS w",
                       run_id),
             "query run worktrees");
  TRY(with_worktree.ForEach([&](db::Row& r) { out.run_has_worktrees = r.Int() > 0; }), "query run worktrees");
  if (!stalled.empty()) out.stalled = std::move(stalled.front());
  TRY_ASSIGN(out.paths, ReadTaskPaths(db_, run_id, task.task_id));
  if (!out.paths.empty() && (task.status == "ready" || task.status == "planned") && out.waits_on.empty()) {
    TRY_ASSIGN(auto holds, ScopeHolds::Load(db_, run_id));
    out.scope_hold = holds.HoldOn(task.task_id);
  }
  TRY(tx.Commit(), "commit explain task transaction");
  return out;
}

}  // namespace store
