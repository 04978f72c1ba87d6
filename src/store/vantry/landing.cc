// The database side of landing finished work. The land command reads the
// run once, merges with git while no transaction is open, and records each
// result's outcome here in a transaction of its own, so a land killed at any
// point leaves every recorded step whole.
#include "store/vantry/landing.h"

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "base/time.h"
#include "store/stored_json.h"
#include "store/vantry/board.h"
#include "store/vantry/dispatch.h"
#include "store/vantry/retry.h"
#include "store/vantry/task_inputs.h"
#include "store/vantry/run_status.h"
#include "store/vantry/vantry_store.h"

namespace store {

// A run without a row and a run with an empty branch both come back as an empty string, so callers
// test for empty rather than for an error.
Result<std::string> SelectLandingBranch(db::Db& db, std::string_view run_id) {
  TRY_ASSIGN(auto stmt, db.Query("SELECT landing_branch FROM run_landings WHERE run_id = ?", run_id),
             "query landing branch");
  TRY_ASSIGN(auto branch, stmt.One([](db::Row& r) { return r.Text(); }), "query landing branch");
  return branch.value_or("");
}

// Run "r1", task "t2", attempt 3 gives "r1/t2 attempt 3".
std::string LandingTrailerValue(const TaskAttempt& attempt) {
  return attempt.run_id + "/" + attempt.task_id + " attempt " + std::to_string(attempt.attempt_no);
}

namespace {

// A lower rank is taken earlier. Any value but "high" and "normal", an empty one included, ranks
// last as 2.
int PriorityRank(std::string_view priority) {
  if (priority == "high") return 0;
  if (priority == "normal") return 1;
  return 2;
}

// A task that was never dispatched has no attempt, so that is tested before the attempt is
// dereferenced.
bool HasResult(const LandingTask& t) { return t.attempt && !t.attempt->result_commit.empty(); }

// Done code work: its latest attempt has a branch.
bool IsDoneCodeWork(const LandingTask& t) {
  return t.task.status == "done" && t.attempt && !t.attempt->branch_name.empty();
}

bool IsLanded(const LandingTask& t) { return t.landing.state == kLanded; }

}  // namespace

// Picks the wanted tasks, sorts them into pending and skipped, then orders the pending ones. It
// reads only `state`, with no database or git. The queue holds pointers into state.tasks, so
// `state` must outlive the plan and its task vector must not change meanwhile.
LandingPlan PlanLanding(const LandingState& state, std::string_view task_id) {
  std::map<std::string, const LandingTask*, std::less<>> by_id;
  for (const auto& t : state.tasks) by_id.emplace(t.task.task_id, &t);
  // The tasks this land looks at: all, or the named one and what it waits for.
  std::set<std::string, std::less<>> wanted;
  if (task_id.empty()) {
    for (const auto& t : state.tasks) wanted.insert(t.task.task_id);
  } else {
    std::vector<std::string> todo{std::string(task_id)};
    while (!todo.empty()) {
      std::string id = std::move(todo.back());
      todo.pop_back();
      auto it = by_id.find(id);
      // `wanted` doubles as the visited mark: a task reached twice, through a shared dependency or
      // a cycle, is expanded once, so the walk ends. A name the run does not have matches nothing
      // and leaves the plan empty.
      if (it == by_id.end() || !wanted.insert(id).second) continue;
      for (const auto& d : it->second->depends_on) todo.push_back(d);
    }
  }

  LandingPlan plan;
  std::set<std::string, std::less<>> pending;
  for (const auto& t : state.tasks) {
    const std::string& id = t.task.task_id;
    if (!wanted.contains(id)) continue;
    // Only a land of a named task reports unfinished work. In a land of the whole run such a task
    // drops out silently at the next check, and shows up at most in the waits_for of a dependent.
    if (!task_id.empty() && t.task.status != "done") {
      plan.skipped.push_back({id, "not_done", {}});
      continue;
    }
    // Work without a branch and work already landed need nothing from a land, so they are left out
    // without a skip entry.
    if (!IsDoneCodeWork(t) || IsLanded(t)) continue;
    if (!HasResult(t)) {
      plan.skipped.push_back({id, "no_result", {}});
    } else {
      pending.insert(id);
    }
  }

  // A dependency holds its dependents back until it is done and, if it has
  // a result, landed or queued before them. Kahn's order, the ready task of
  // the highest priority (then the lowest id) first.
  std::map<std::string, std::vector<std::string>, std::less<>> held;  // task -> what still holds it
  // The reverse edges, kept only for pending dependencies, as those are the ones this land can
  // release.
  std::map<std::string, std::vector<std::string>, std::less<>> dependents;
  using Key = std::pair<int, std::string>;
  // The set sorts by rank, then id, so its first element is the next task to queue: {0, "z"} comes
  // before {1, "a"}.
  std::set<Key> ready;
  for (const auto& id : pending) {
    const LandingTask& t = *by_id.at(id);
    for (const auto& d : t.depends_on) {
      // at() throws for an id that is not in `state`, so each dependency has to name a task of the
      // same state. ReadLandingState keeps to this by dropping other edges.
      const LandingTask& dep = *by_id.at(d);
      if (pending.contains(d)) {
        dependents[d].push_back(id);
        held[id].push_back(d);
      } else if (dep.task.status != "done" || (HasResult(dep) && !IsLanded(dep))) {
        // This hold lasts for the whole plan: the dependency is not pending, so the loop below
        // never reaches it to release anyone. A dependency that is done without a result, or
        // landed, holds nothing.
        held[id].push_back(d);
      }
    }
    if (held[id].empty()) ready.insert({PriorityRank(t.task.priority), id});
  }
  // Example: "app" (high) depends on "lib" (low), and "doc" (normal) stands alone. Ready starts as
  // doc, lib; app enters only once lib is queued, so the order is doc, lib, app. A high priority
  // does not pull its dependencies forward.
  while (!ready.empty()) {
    // A copy, because the erase on the next line destroys the element the id lives in.
    const std::string id = ready.begin()->second;
    ready.erase(ready.begin());
    plan.queue.push_back(by_id.at(id));
    for (const auto& next : dependents[id]) {
      auto& h = held[next];
      // Removes every copy of the id, and `ready` is a set, so a dependency listed twice still
      // queues its dependent once.
      h.erase(std::remove(h.begin(), h.end(), id), h.end());
      if (h.empty()) ready.insert({PriorityRank(by_id.at(next)->task.priority), next});
    }
  }
  std::set<std::string, std::less<>> queued;
  for (const auto* t : plan.queue) queued.insert(t->task.task_id);
  for (const auto& t : state.tasks) {
    const std::string& id = t.task.task_id;
    // What never became ready lies behind a lasting hold or in a cycle. Its `held` list has lost
    // the dependencies that were queued, so it names just those still in the way: waiting for b
    // (queued) and c (running) reports c alone.
    if (pending.contains(id) && !queued.contains(id)) plan.skipped.push_back({id, "dependency_not_landed", held[id]});
  }
  return plan;
}

// Looks at direct dependencies only, in their listed order. For a hold to pass down a chain, the
// caller has to add each task held back to `held` before asking about its dependents.
std::vector<std::string> HeldBackBy(const LandingTask& task, const std::set<std::string, std::less<>>& held) {
  std::vector<std::string> out;
  for (const auto& d : task.depends_on) {
    if (held.contains(d)) out.push_back(d);
  }
  return out;
}

// All queries run inside one read transaction, so tasks, landings, dependencies and commands come
// from the same snapshot even while another process writes.
Result<LandingState> VantryStore::ReadLandingState(std::string_view run_id) {
  if (IsBlank(run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_, db::TxKind::Deferred), "begin land read transaction");
  LandingState state;
  TRY_ASSIGN(state.run, SelectRun(db_, run_id));
  TRY_ASSIGN(state.landing_branch, SelectLandingBranch(db_, run_id));
  TRY_ASSIGN(auto board, SelectTaskBoard(db_, run_id, ""));
  // Maps a task id to its position rather than to a pointer, since the vector may move its
  // elements while it grows.
  std::map<std::string, size_t, std::less<>> index;
  for (auto& row : board) {
    // Has to come before the push: the size is then the position the row will get, and the next
    // line moves the task, id included, out of the row.
    index.emplace(row.task.task_id, state.tasks.size());
    state.tasks.push_back(LandingTask{std::move(row.task), std::move(row.attempt), std::move(row.landing), {}, {}});
  }
  TRY_ASSIGN(auto deps,
             db_.Query("SELECT task_id, depends_on_task_id FROM task_dependencies WHERE run_id = ?"
                       " ORDER BY task_id, depends_on_task_id",
                       run_id),
             "query dependencies");
  TRY(deps.ForEach([&](db::Row& r) {
    // The columns are read in SELECT order; declarators in one declaration are initialized left to
    // right, so the two calls cannot swap.
    std::string task_id = r.Text(), depends_on = r.Text();
    auto it = index.find(task_id);
    // An edge counts only when both its ends are on the board; PlanLanding looks dependencies up
    // without a check and relies on this.
    if (it != index.end() && index.contains(depends_on)) state.tasks[it->second].depends_on.push_back(depends_on);
  }),
      "iterate dependencies");
  // Sorting by position keeps each task's commands in their set order when they are appended
  // below.
  TRY_ASSIGN(auto verify,
             db_.Query("SELECT task_id, command FROM task_verify_commands WHERE run_id = ? ORDER BY task_id, position",
                       run_id),
             "query verify commands");
  TRY(verify.ForEach([&](db::Row& r) {
    std::string task_id = r.Text(), command = r.Text();
    if (auto it = index.find(task_id); it != index.end()) state.tasks[it->second].verify.push_back(std::move(command));
  }),
      "iterate verify commands");
  TRY_ASSIGN(auto onto, db_.Query("SELECT branch FROM run_onto_branches WHERE run_id = ?", run_id), "query onto branch");
  TRY_ASSIGN(auto onto_branch, onto.One([](db::Row& r) { return r.Text(); }), "query onto branch");
  state.onto_branch = onto_branch.value_or("");
  // An attempt qualifies only with a branch, a base commit and a worktree path, NULL counting as
  // empty. Task id and attempt number break ties in created_at, so repeated reads pick the same
  // attempt.
  TRY_ASSIGN(auto first,
             db_.Query("SELECT " + std::string(kAttemptColumns) +
                           " FROM task_attempts WHERE run_id = ? AND COALESCE(branch_name, '') <> ''"
                           " AND COALESCE(base_commit, '') <> '' AND COALESCE(worktree_path, '') <> ''"
                           " ORDER BY created_at, task_id, attempt_no LIMIT 1",
                       run_id),
             "query first code attempt");
  TRY_ASSIGN(state.first_code_attempt, first.One(ReadAttempt), "query first code attempt");
  TRY(tx.Commit(), "commit land read transaction");
  return state;
}

Result<std::string> VantryStore::LandingBranchOf(std::string_view run_id) {
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_, db::TxKind::Deferred), "begin landing branch read transaction");
  // Read only for its error; the run itself is dropped.
  TRY(SelectRun(db_, run_id));
  TRY_ASSIGN(auto branch, SelectLandingBranch(db_, run_id));
  TRY(tx.Commit(), "commit landing branch read transaction");
  return branch;
}

// The run is not checked here, so an unknown run gives an empty string just like a run without a
// remote.
Result<std::string> VantryStore::PushRemoteOf(std::string_view run_id) {
  TRY_ASSIGN(auto stmt, db_.Query("SELECT remote FROM run_remotes WHERE run_id = ?", run_id), "read run remote");
  TRY_ASSIGN(auto remote, stmt.One([](db::Row& r) { return r.Text(); }), "read run remote");
  return remote.value_or("");
}

// The first branch recorded wins. With "land/a" stored, a call with "land/b" writes nothing and
// returns "land/a", so callers must go on with the returned name, not the one they passed.
Result<std::string> VantryStore::RecordLandingBranch(std::string_view run_id, std::string_view branch) {
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin landing branch transaction");
  TRY(SelectRun(db_, run_id));
  TRY_ASSIGN(auto recorded, SelectLandingBranch(db_, run_id));
  if (!recorded.empty()) return recorded;  // rolled back: nothing was written
  TRY_ASSIGN(const Time now, db_.Now());
  TRY(tx.Execute("INSERT INTO run_landings (run_id, landing_branch, created_at) VALUES (?, ?, ?)", run_id, branch,
                 FormatTime(now)),
      "insert landing branch");
  // Tasks whose dependencies are done but not landed go back to waiting.
  TRY(RefreshRunStatus(tx, run_id, now));
  TRY(tx.Commit(), "commit landing branch transaction");
  return std::string(branch);
}

namespace {

// Keeps one row per attempt, where a later outcome replaces the earlier one: a result that first
// conflicted and then landed ends as "landed", with its old detail overwritten.
Status UpsertLanding(db::Tx& tx, const TaskAttempt& attempt, std::string_view state, std::string_view landed_commit,
                     std::string_view detail, const Time& now) {
  TRY(tx.Execute("INSERT INTO attempt_landings (run_id, task_id, attempt_no, state, landed_commit, detail, updated_at)"
                 " VALUES (?, ?, ?, ?, ?, ?, ?)"
                 " ON CONFLICT (run_id, task_id, attempt_no) DO UPDATE SET state = excluded.state,"
                 " landed_commit = excluded.landed_commit, detail = excluded.detail, updated_at = excluded.updated_at",
                 attempt.run_id, attempt.task_id, attempt.attempt_no, state, NullIfEmpty(landed_commit), detail,
                 FormatTime(now)),
      "record landing");
  return {};
}

Result<AttemptLanding> SelectLanding(db::Db& db, const TaskAttempt& attempt) {
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT state, COALESCE(landed_commit, ''), detail FROM attempt_landings"
                      " WHERE run_id = ? AND task_id = ? AND attempt_no = ?",
                      attempt.run_id, attempt.task_id, attempt.attempt_no),
             "query landing");
  TRY_ASSIGN(auto landing, stmt.One([](db::Row& r) {
    AttemptLanding l;
    l.state = r.Text();
    l.landed_commit = r.Text();
    l.detail = r.Text();
    return l;
  }),
             "query landing");
  // An attempt with no outcome yet gives a default AttemptLanding, not an error.
  return landing.value_or(AttemptLanding{});
}

// The last result of each verify command that ran on the attempt's result.
Status RecordVerifyOutcomes(db::Tx& tx, const TaskAttempt& attempt, const std::vector<VerifyOutcome>& outcomes,
                            const Time& now) {
  // Rows are matched by command text, not position, so a command listed twice for the task gets
  // the result in both rows. Commands without an outcome keep their last result.
  for (const auto& o : outcomes) {
    TRY(tx.Execute("UPDATE task_verify_commands SET last_result = ?, last_attempt_no = ?, last_run_at = ?"
                   " WHERE run_id = ? AND task_id = ? AND command = ?",
                   o.passed ? "passed" : "failed", attempt.attempt_no, FormatTime(now), attempt.run_id,
                   attempt.task_id, o.command),
        "record verify result");
  }
  return {};
}

}  // namespace

// Records the batch whole or not at all, since any error returns before the commit. Results
// already landed are passed over, so repeating a batch is harmless: three inputs of which one had
// landed return 2.
Result<int64_t> VantryStore::RecordLanded(const std::vector<RecordLandedInput>& batch) {
  if (batch.empty()) return int64_t(0);
  TRY_ASSIGN(const Time now, db_.Now());
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin landed transaction");
  int64_t recorded = 0;
  for (const auto& input : batch) {
    TRY_ASSIGN(auto attempt, SelectAttempt(db_, input.run_id, input.task_id, input.attempt_no));
    TRY_ASSIGN(auto landing, SelectLanding(db_, attempt));
    // The read uses the connection the transaction is open on, so it also sees rows written
    // earlier in this loop; a duplicate input adds no second event.
    if (landing.state == kLanded) continue;
    TRY(UpsertLanding(tx, attempt, kLanded, input.landed_commit, "", now));
    TRY(RecordVerifyOutcomes(tx, attempt, input.verified, now));
    TRY_ASSIGN(auto task, SelectTask(db_, input.run_id, input.task_id));
    JsonMap payload;
    payload.SetInt("attempt_no", attempt.attempt_no)
        .Set("landed_commit", input.landed_commit)
        .Set("result_commit", attempt.result_commit)
        .Set("task_id", attempt.task_id);
    EventInput event = VantryEvent("task_landed", attempt.run_id, attempt.task_id,
                                   task.title.empty() ? task.task_id : task.title, payload.Marshal(), now);
    event.thread_id = attempt.thread_id;
    TRY(InsertEvent(tx, event));
    ++recorded;
  }
  // Only the first input's run is refreshed, so a batch must hold results of a single run.
  TRY(RefreshRunStatus(tx, batch.front().run_id, now));
  TRY(tx.Commit(), "commit landed transaction");
  return recorded;
}

namespace {

// The event of a result that could not land.
EventInput LandFailedEvent(const Task& task, const TaskAttempt& attempt, const LandFailureInput& input,
                           int64_t new_attempt_no, const Time& now) {
  JsonMap payload;
  payload.SetInt("attempt_no", attempt.attempt_no).Set("detail", input.detail);
  // Zero means that no new attempt was made, and the key is then left out.
  if (new_attempt_no > 0) payload.SetInt("new_attempt_no", new_attempt_no);
  payload.Set("reason", input.reason).Set("task_id", attempt.task_id);
  EventInput event = VantryEvent("task_land_failed", attempt.run_id, attempt.task_id,
                                 (task.title.empty() ? task.task_id : task.title) + ": " + input.reason,
                                 payload.Marshal(), now);
  event.thread_id = attempt.thread_id;
  return event;
}

// Passed to the read before preparing and to the one in the transaction, so both judge the task by
// the same rule.
bool IsDone(const Task& task) { return task.status == "done"; }

}  // namespace

// Without retry this stores the outcome and its event. With retry it also prepares a workspace
// before the transaction opens, then creates the new attempt and abandons the old one in the same
// commit, so the failure is never stored without its follow-up.
Result<LandFailureResult> VantryStore::RecordLandFailure(const LandFailureInput& input) {
  // Declared before the transaction and so destroyed after it: on an early return the rollback
  // comes first, then the workspace is cleaned up.
  WorkspaceFinalizer finalizer;
  std::optional<PreparedDispatch> prepared;
  if (input.retry) {
    TRY_ASSIGN(auto before,
               ReadBeforePreparing(db_, input.run_id, input.task_id, IsDone, "is not done", "send back"));
    // Checked early to spare the workspace preparation when the answer is already no.
    if (before.second.attempt_no != input.attempt_no) {
      return Fail(KindError(ErrorKind::InvalidState, "task " + input.task_id + " has a newer attempt than " +
                                                         std::to_string(input.attempt_no)));
    }
    // The new attempt goes to the same worker as the old one, and its base ref is taken from that
    // attempt.
    TRY_ASSIGN(prepared, PrepareDispatch(before.first, before.second.assigned_to, PreviousBase(before.second),
                                         input.prepare_workspace, finalizer));
  }

  TRY_ASSIGN(const Time now, db_.Now());
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin land failure transaction");
  TRY_ASSIGN(auto read, ReadTaskForNewAttempt(tx, input.run_id, input.task_id, IsDone, "is not done", "send back"));
  auto& [task, attempt] = read;
  // Checked again because another process may have created an attempt while the workspace was
  // being prepared.
  if (attempt.attempt_no != input.attempt_no) {
    return Fail(KindError(ErrorKind::InvalidState,
                          "task " + input.task_id + " has a newer attempt than " + std::to_string(input.attempt_no)));
  }
  // The reason is stored as the landing state itself. As it is not "landed", PlanLanding can still
  // queue the result while the task stays done.
  TRY(UpsertLanding(tx, attempt, input.reason, "", input.detail, now));
  TRY(RecordVerifyOutcomes(tx, attempt, input.verified, now));
  LandFailureResult out;
  out.attempt = attempt;
  if (!prepared) {
    TRY(InsertEvent(tx, LandFailedEvent(task, attempt, input, 0, now)));
    TRY(tx.Commit(), "commit land failure transaction");
    return out;
  }
  // Comes before the failure event, which carries the new number: when attempt 2 did not land, the
  // event names attempt_no 2 and new_attempt_no 3.
  TRY_ASSIGN(auto dispatched, DispatchTaskTx(tx, task, input.body, *prepared, now));
  TRY(InsertEvent(tx, LandFailedEvent(task, attempt, input, dispatched.attempt.attempt_no, now)));
  TRY(AbandonPreviousAttempt(tx, attempt, std::nullopt, now, "mark attempt that did not land abandoned"));
  TRY(InsertEvent(tx, RetriedEvent(dispatched, attempt, now)));
  TRY(RefreshRunStatus(tx, input.run_id, now));
  out.new_attempt = dispatched.attempt;
  // The new thread's id lets a failed COMMIT be checked by a read. The callback then tells the
  // finalizer whether to remove the workspace; on an unknown outcome it is kept.
  TRY(CommitRecordedAttempts(
      db_, std::move(tx), dispatched.thread.thread_id, [&](TxOutcome o) { finalizer.Finish(o); },
      "commit land failure transaction"));
  return out;
}

}  // namespace store
