// Work nobody is doing, and its rescue. A task is stalled when its latest
// attempt is open but nobody works on it: the attempt's thread was claimed
// (and maybe moved on to in_progress or blocked) and has no active lease any
// more, or it is still pending long after the dispatch. A rescue treats such
// a task as reassign treats a blocked one: the old thread is closed with a
// control message and its lease released, the old attempt is cancelled with
// its workspace abandoned (its branch stays), and a new attempt is
// dispatched with the worktree carried forward. As for a dispatch, the new
// worktrees are made before the one transaction that records the rescue,
// and that transaction decides again which tasks are stalled.
#include "store/vantry/stalled.h"

#include <algorithm>
#include <deque>

#include "base/strings.h"
#include "base/time.h"
#include "store/sql_text.h"
#include "store/stored_json.h"
#include "store/thread_write.h"
#include "store/vantry/cancel.h"
#include "store/vantry/dispatch.h"
#include "store/vantry/retry.h"
#include "store/vantry/run_status.h"
#include "store/vantry/vantry_store.h"

namespace store {
namespace {

Error InvalidInput(std::string_view detail) { return KindError(ErrorKind::InvalidInput, detail); }

// A candidate row: an open task with its latest attempt, that attempt's
// thread, the thread's lease row, if any, and when the lease's holder last
// wrote a message (other than a lease event) into the thread.
struct OpenAttempt {
  StalledTask stalled;
  std::optional<Time> last_message_at;
};

// The last sign of life of a runner's agent: its latest output or message,
// or the claim when there is neither.
Time LastActivity(const ThreadLease& lease, const std::optional<Time>& last_message_at) {
  Time t = lease.claimed_at;
  if (lease.output_at && *lease.output_at > t) t = *lease.output_at;
  if (last_message_at && *last_message_at > t) t = *last_message_at;
  return t;
}

// Decides whether an open attempt is stalled at `now`, and why. A claimed
// thread is judged by its lease exactly as a renewal would judge it: the
// lease must be unreleased and expire strictly after now. A runner's live
// lease is listed as silent only when `silent_after` is given.
bool IsStalled(OpenAttempt& open, const Time& now, std::chrono::seconds older_than,
               std::optional<std::chrono::seconds> silent_after) {
  StalledTask& s = open.stalled;
  if (s.thread.status == "pending") {
    if (!(s.attempt.created_at.AddSeconds(older_than.count()) < now)) return false;
    s.since = s.attempt.created_at;
    s.reason = "not claimed since " + FormatTime(s.since);
    s.state = "never_claimed";
    return true;
  }
  if (!s.lease) {
    s.since = s.thread.updated_at;
    s.reason = "no lease since " + FormatTime(s.since);
    s.state = "no_lease";
    return true;
  }
  const ThreadLease& lease = *s.lease;
  const bool by_runner = !lease.runner_host.empty();
  if (lease.released_at) {
    s.since = *lease.released_at;
    s.reason = "lease released at " + FormatTime(s.since);
    s.state = "lease_released";
  } else if (!(lease.expires_at > now) && by_runner) {
    s.since = lease.renewed_at.value_or(lease.claimed_at);
    s.reason = "runner gone (no renewal since " + FormatTime(s.since) + ")";
    s.state = "runner_gone";
  } else if (!(lease.expires_at > now)) {
    s.since = lease.expires_at;
    s.reason = "lease expired at " + FormatTime(s.since);
    s.state = "lease_expired";
  } else if (by_runner && silent_after) {
    s.since = LastActivity(lease, open.last_message_at);
    const int64_t quiet = now.seconds - s.since.seconds;
    if (quiet < silent_after->count()) return false;
    s.reason = "alive but silent for " + FormatDuration(quiet);
    s.state = "silent";
  } else {
    return false;
  }
  return true;
}

}  // namespace

Result<std::vector<StalledTask>> SelectStalledTasks(db::Db& db, std::string_view run_id, std::string_view task_id,
                                                    std::chrono::seconds older_than, const Time& now,
                                                    std::optional<std::chrono::seconds> silent_after) {
  // The holder's latest own message, looked up (through the thread's message
  // index) only for a lease a runner holds.
  std::string sql = "SELECT " + Qualify("t", kTaskColumns) + ", " + Qualify("a", kAttemptColumns) + ", " +
                    Qualify("th", kThreadColumns) + ", l.thread_id, " + Qualify("l", kLeaseColumns) +
                    ", CASE WHEN l.runner_host IS NULL THEN NULL ELSE"
                    " (SELECT MAX(" + SortableTimeSql("m.created_at") + ") FROM messages m"
                    "  WHERE m.thread_id = th.thread_id AND m.kind <> 'event' AND m.from_agent = l.agent_id) END"
                    " FROM tasks t" +
                    LatestAttemptJoin(JoinKind::Inner) +
                    " JOIN threads th ON th.thread_id = a.thread_id"
                    " LEFT JOIN leases l ON l.thread_id = th.thread_id"
                    " WHERE t.run_id = ? AND t.status IN ('dispatched', 'running', 'blocked')"
                    "  AND th.status IN ('pending', 'claimed', 'in_progress', 'blocked')";
  if (!task_id.empty()) sql += " AND t.task_id = ?";
  sql += " ORDER BY t.created_at, t.task_id";
  TRY_ASSIGN(auto stmt, db.Prepare(sql), "query stalled tasks");
  stmt.Bind(1, run_id);
  if (!task_id.empty()) stmt.Bind(2, task_id);
  TRY_ASSIGN(auto rows, stmt.All([](db::Row& r) {
    OpenAttempt open;
    open.stalled.task = ReadTask(r);
    open.stalled.attempt = ReadAttempt(r);
    open.stalled.thread = ReadThread(r);
    const bool has_lease = !r.NextIsNull();
    r.Text();
    ThreadLease lease = ReadLeaseColumns(r);
    if (has_lease) open.stalled.lease = std::move(lease);
    if (!r.NextIsNull()) open.last_message_at = r.Timestamp();
    return open;
  }),
             "iterate stalled tasks");
  std::vector<StalledTask> stalled;
  for (auto& open : rows)
    if (IsStalled(open, now, older_than, silent_after)) stalled.push_back(std::move(open.stalled));
  std::stable_sort(stalled.begin(), stalled.end(),
                   [](const StalledTask& a, const StalledTask& b) { return a.since < b.since; });
  return stalled;
}

namespace {

Status ValidateStalledInput(std::string_view run_id, std::chrono::seconds older_than) {
  if (IsBlank(run_id)) return Fail(InvalidInput("run id is required"));
  if (older_than.count() < 0) return Fail(InvalidInput("older-than must not be negative"));
  return {};
}

// Nothing stalled: for a named task, say so about that task (and tell an
// unknown task apart); otherwise about the run.
Error NothingStalled(db::Db& db, std::string_view run_id, std::string_view task_id) {
  if (task_id.empty()) return NoMatchingWorkError("no stalled tasks");
  if (auto task = SelectTask(db, run_id, task_id); !task) return task.error();
  return NoMatchingWorkError("task " + std::string(task_id) + " is not stalled");
}

// A listed stalled task with the new attempt prepared for it.
struct PreparedRescue {
  StalledTask listed;
  PreparedDispatch dispatch;
  WorkspaceFinalizer* finalizer = nullptr;
  bool recorded = false;
};

// Outside any transaction: the new attempt of a listed task, with the
// previous attempt's base and a preparer that carries its worktree forward.
Result<PreparedDispatch> PrepareRescueAttempt(const StalledTask& s, const RescueInput& input,
                                              WorkspaceFinalizer& finalizer) {
  std::string to_agent(TrimSpace(input.to_agent));
  if (to_agent.empty()) to_agent = s.attempt.assigned_to;  // empty as well: the task's default
  DispatchWorkspacePreparer preparer;
  if (input.prepare_workspace_for) preparer = input.prepare_workspace_for(s.task, s.attempt);
  return PrepareDispatch(s.task, to_agent, PreviousBase(s.attempt), preparer, finalizer);
}

// The prepared rescue of the attempt that `now` shows stalled, if the listing
// found that same attempt stalled too.
PreparedRescue* PreparedFor(std::vector<PreparedRescue>& prepared, const StalledTask& now) {
  for (auto& p : prepared) {
    if (p.listed.task.task_id == now.task.task_id && p.listed.attempt.attempt_no == now.attempt.attempt_no &&
        p.listed.thread.thread_id == now.thread.thread_id)
      return &p;
  }
  return nullptr;
}

std::string NewAttemptBody(const StalledTask& s, std::string_view note) {
  std::string body = "Rescued from attempt " + std::to_string(s.attempt.attempt_no) + " (" + s.reason + ").";
  if (!s.attempt.branch_name.empty())
    body += " Its branch " + s.attempt.branch_name + " keeps what the previous worker committed.";
  if (!IsBlank(note)) body += "\n" + std::string(note);
  return body;
}

}  // namespace

Result<std::vector<StalledTask>> VantryStore::ListStalledTasks(const StalledInput& input) {
  TRY(ValidateStalledInput(input.run_id, input.older_than));
  const std::string task_id(TrimSpace(input.task_id));
  TRY_ASSIGN(const Time now, db_.Now());
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_, db::TxKind::Deferred), "begin list stalled transaction");
  TRY(SelectRun(db_, input.run_id));
  TRY_ASSIGN(auto stalled,
             SelectStalledTasks(db_, input.run_id, task_id, input.older_than, now, input.silent_after));
  if (stalled.empty()) return Fail(NothingStalled(db_, input.run_id, task_id));
  TRY(tx.Commit(), "commit list stalled transaction");
  return stalled;
}

Result<std::vector<RescuedTask>> VantryStore::RescueTasks(const RescueInput& input) {
  TRY(ValidateStalledInput(input.run_id, input.older_than));
  const std::string task_id(TrimSpace(input.task_id));

  // One finalizer per prepared workspace, declared before the transaction:
  // a rollback releases the write lock before any worktree is removed.
  std::deque<WorkspaceFinalizer> finalizers;
  std::vector<PreparedRescue> prepared;

  // The new attempts are prepared with no transaction open, as a dispatch
  // prepares its one: git may take seconds per worktree, and meanwhile
  // workers renew, report and finish.
  // A silent agent's runner is alive: the rescue leaves it alone.
  TRY_ASSIGN(auto listed, ListStalledTasks({input.run_id, task_id, input.older_than, std::nullopt}));
  if (input.before_preparing) TRY(input.before_preparing(listed));
  for (StalledTask& s : listed) {
    WorkspaceFinalizer& finalizer = finalizers.emplace_back();
    TRY_ASSIGN(auto dispatch, PrepareRescueAttempt(s, input, finalizer));
    prepared.push_back(PreparedRescue{std::move(s), std::move(dispatch), &finalizer, false});
  }

  TRY_ASSIGN(const Time now, db_.Now());
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin rescue transaction");
  TRY(SelectRun(db_, input.run_id));
  // Stalledness is decided again here, under the write lock: a worker that
  // renewed its lease while the worktrees were prepared is left alone, and
  // so is a task that stalled only after the listing (nothing was prepared
  // for it; the next rescue takes it).
  TRY_ASSIGN(auto stalled, SelectStalledTasks(db_, input.run_id, task_id, input.older_than, now));

  std::vector<RescuedTask> rescued;
  for (const StalledTask& s : stalled) {
    PreparedRescue* p = PreparedFor(prepared, s);
    if (!p) continue;
    const TaskAttempt& previous = s.attempt;
    RescueNotice notice{previous.attempt_no + 1, s.reason, previous.branch_name};
    const std::string control = IsBlank(input.reason) ? "task rescued: " + s.reason : input.reason;
    TRY(CancelThreadTx(tx, s.thread, control, now, RescueNoticePayload(notice)));
    TRY(AbandonPreviousAttempt(tx, previous, "cancelled", now, "mark rescued attempt cancelled"));

    TRY_ASSIGN(auto dispatched, DispatchTaskTx(tx, s.task, NewAttemptBody(s, input.reason), p->dispatch, now));
    p->recorded = true;
    JsonMap payload;
    payload.SetInt("attempt_no", dispatched.attempt.attempt_no)
        .Set("from_agent", previous.assigned_to)
        .Set("note", input.reason)
        .Set("previous_branch", previous.branch_name)
        .SetInt("previous_attempt_no", previous.attempt_no)
        .Set("previous_thread_id", previous.thread_id)
        .Set("reason", s.reason)
        .Set("thread_id", dispatched.thread.thread_id)
        .Set("to_agent", dispatched.attempt.assigned_to);
    EventInput event = VantryEvent("task_rescued", s.task.run_id, s.task.task_id, s.reason, payload.Marshal(), now);
    event.thread_id = dispatched.thread.thread_id;
    event.message_id = dispatched.message.message_id;
    TRY(InsertEvent(tx, event));

    rescued.push_back(RescuedTask{std::move(dispatched.task), std::move(dispatched.attempt),
                                  std::move(dispatched.thread), std::move(dispatched.message), previous, s.reason});
  }
  if (rescued.empty()) return Fail(NothingStalled(db_, input.run_id, task_id));
  TRY(UpdateRunAggregateStatus(tx, input.run_id, now));
  // A workspace prepared for a task that is no longer stalled is undone
  // whatever the commit does; it is never recorded.
  TRY(CommitRecordedAttempts(
      db_, std::move(tx), rescued.front().thread.thread_id,
      [&](TxOutcome o) {
        for (auto& p : prepared) p.finalizer->Finish(p.recorded ? o : TxOutcome::RolledBack);
      },
      "commit rescue transaction"));
  return rescued;
}

}  // namespace store
