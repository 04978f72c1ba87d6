// VantryStore: the scheduler's operations over runs, tasks, dependencies,
// attempts and the inbox threads that carry them. Each writing operation
// takes the time once, runs in one IMMEDIATE transaction and leaves nothing
// behind when it fails. The store holds only the open database handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/poll.h"
#include "db/db.h"
#include "store/prune.h"
#include "store/records.h"
#include "store/vantry/dispatch.h"
#include "store/vantry/landing.h"
#include "store/vantry/needs_you.h"
#include "store/vantry/notify.h"
#include "store/vantry/records.h"
#include "store/vantry/run_graph.h"
#include "store/vantry/run_status.h"
#include "store/vantry/scopes.h"
#include "store/vantry/workspace.h"

namespace store {

struct Plan;  // plan.h

struct AddTaskInput {
  std::string run_id, task_id, title, summary, default_to, acceptance_json, priority;
  // Tasks of the run that must be done first, recorded with the task.
  std::vector<std::string> depends_on;
  // The paths the task changes (git pathspec globs); none: the run's default.
  std::vector<std::string> paths;
  // Commands that must pass on the merged tree for the result to land;
  // none: the run's defaults.
  std::vector<std::string> verify;
  std::string code_work;  // "auto" (also for empty: the run's setting decides), "always" or "never"
};

// The fields a `task set` changes; an absent one stays as it is.
struct SetTaskInput {
  std::string run_id, task_id;
  std::optional<std::string> title, summary, default_to, priority, code_work;
};

struct CreateRunInput {
  std::string run_id, goal, summary;
  std::string landing_branch;  // optional; checked by the caller
  std::string push_remote;     // optional: where the run's attempt branches are pushed; checked by the caller
  std::string code_work;       // "auto" (also for empty), "always" or "never"
  std::string onto_branch;     // optional: the team's branch every land goes on to; checked by the caller
  std::vector<std::string> verify;  // every task's verify commands unless it names its own
  // Write scopes: the paths of a task added without its own, and whether a
  // commit outside its task's scope is warned about ("warn", the default) or
  // refused ("refuse").
  std::vector<std::string> default_paths;
  std::string scope_enforcement;
  // A plan's tasks (their run_id is the run's), added with the run in its
  // transaction; each dependency must be among them, with no cycle.
  std::vector<AddTaskInput> tasks;
};


struct AddDependencyInput {
  std::string run_id, task_id, depends_on_task_id;
};

// A worker's widening of its own task's write scope (inbox scope --add).
struct WidenScopeInput {
  std::string thread_id, agent;
  std::vector<std::string> globs;
};
struct WidenedScope {
  TaskAttempt attempt;             // the attempt the thread belongs to
  std::vector<std::string> paths;  // the whole scope after the widening
  std::vector<std::string> added;  // the globs it did not have
};

struct RunOverview {
  Run run;
  TaskCounts task_counts;
  std::vector<Task> tasks;
  // The write scopes of the tasks that have one.
  std::map<std::string, std::vector<std::string>> task_paths;
};

struct ListReadyInput {
  std::string run_id;
  int64_t limit = 0;  // below 1: 20
};

struct DispatchInput {
  std::string run_id, task_id, to_agent, body, base_ref;
  DispatchWorkspacePreparer prepare_workspace;  // may be empty
  // Dispatch even while a task whose scope overlaps this one's is at work.
  bool allow_overlap = false;
};

struct TaskWithAttempt {
  Task task;
  std::optional<TaskAttempt> attempt;  // none for a task never dispatched
};

struct ReconcileResult {
  Run run;
  TaskCounts task_counts;
  std::vector<Task> updated_tasks;
};

struct WaitInput {
  std::string run_id;
  std::vector<std::string> event_types;
  int64_t after_event_id = 0;
  std::optional<std::chrono::milliseconds> timeout;  // none: no time-out
  int64_t max_events = 1;  // at most this many events in one wake
};

struct WaitResult {
  bool woke = false;
  int64_t next_event_id = 0;     // the last event returned, or the cursor after a time-out
  std::vector<RunEvent> events;  // in event order; empty after a time-out
};

struct AnswerInput {
  std::string run_id, task_id, body, payload_json;
};

struct AnswerResult {
  Task task;
  TaskAttempt attempt;
  Thread thread;
  Message message;
};

struct CancelControlInput {
  std::string run_id, task_id, reason;
};

struct CancelResult {
  Run run;                            // as it is after the cancel
  std::vector<Task> cancelled_tasks;  // by this call, in creation order
};

struct RetryInput {
  std::string run_id, task_id, to_agent, body;
  DispatchWorkspacePreparer prepare_workspace;  // may be empty
};

struct ReassignInput {
  std::string run_id, task_id, to_agent, reason;
  DispatchWorkspacePreparer prepare_workspace;  // may be empty
};

// The new attempt of a retry or reassign, and the previous attempt as it was
// read before the operation changed it.
struct NewAttemptResult {
  Task task;
  TaskAttempt attempt;
  Thread thread;
  Message message;
  TaskAttempt previous_attempt;
};

// A pending attempt counts as stalled once it has waited this long for a
// claim, unless the caller names another limit.
inline constexpr std::chrono::seconds kDefaultStalledAfter{600};

struct StalledInput {
  std::string run_id;
  std::string task_id;  // empty: every task of the run
  std::chrono::seconds older_than = kDefaultStalledAfter;
  // Also list a runner's live lease whose agent has been silent this long.
  std::optional<std::chrono::seconds> silent_after;
};

// Builds the workspace preparer of a rescued task's new attempt from the
// task and its previous attempt as the rescue read them; may return an
// empty preparer (no workspace to carry forward).
using NewAttemptPreparerFor = std::function<DispatchWorkspacePreparer(const Task&, const TaskAttempt& previous)>;

struct RescueInput {
  std::string run_id;
  std::string task_id;   // empty: every stalled task of the run
  std::string to_agent;  // empty: the previous worker, else the task's default
  std::string reason;    // the leader's note, optional
  std::chrono::seconds older_than = kDefaultStalledAfter;
  NewAttemptPreparerFor prepare_workspace_for;  // may be empty
  // May be empty. Called once with the stalled tasks as listed, with no
  // transaction open, before any of their workspaces is prepared: the
  // caller takes there, in an order of its own, the locks that preparing
  // them will take, and holds them until RescueTasks returns.
  std::function<Status(const std::vector<StalledTask>&)> before_preparing;
};

// Which attempts a cleanup may take: only those named by task or attempt,
// every finished one of the run (--all-completed), or every finished one
// with a branch, worktree cleaned or not, whose branch may go once its work
// has landed (--landed).
enum class CleanupSelection { Named, AllFinished, Landed };
// Finished workspaces ("completed", "abandoned") only, or any not yet
// cleaned (--force).
enum class CleanupRemoval { Finished, Any };

struct CleanupInput {
  std::string run_id, task_id;
  int64_t attempt_no = 0;
  CleanupSelection selection = CleanupSelection::Named;
  CleanupRemoval removal = CleanupRemoval::Finished;
};

// Which finished runs a prune takes: the one named, or every one (done or
// cancelled) last changed longer ago than `older_than`.
struct PruneRunsInput {
  std::string run_id;  // empty: select by age
  std::chrono::seconds older_than{0};
  PruneMode mode = PruneMode::Delete;
};

// A run whose rows a prune removed (or, in a dry run, would remove), and the
// worktree paths its attempts record: their directories are not the
// prune's to touch.
struct PrunedRun {
  Run run;
  PruneCounts removed;
  std::vector<std::string> worktree_paths;
};

// A run the prune left as it was, and why.
struct RefusedRun {
  std::string run_id;
  Error error;
};

struct PruneRunsResult {
  std::vector<PrunedRun> pruned;    // oldest change first
  std::vector<RefusedRun> refused;  // never with a named run: its refusal is the error
};

struct RunSummary {
  Run run;
  TaskCounts task_counts;
  Time last_activity_at;  // the run's newest event, or its last change
};

// A task as `status` shows it to a person: its latest attempt, if any, and
// the lease open on that attempt's thread, if any.
struct TaskBoardRow {
  Task task;
  std::optional<TaskAttempt> attempt;
  bool lease_open = false;
  std::string lease_holder;
  Time lease_expires_at;
  AttemptLanding landing;  // of the latest attempt
};

// Everything that decides where one task stands and what would move it,
// read in one snapshot.
// One of a task's verify commands and the last time a land ran it.
struct VerifyCommandState {
  std::string command;
  std::string last_result;  // "", "passed" or "failed"
  int64_t last_attempt_no = 0;
};

struct TaskExplanation {
  Run run;
  GraphTask node;                          // the task, its dependencies, stuck_reason and cycle
  std::vector<WaitedDependency> waits_on;  // its dependencies that are not done, with their statuses
  std::optional<TaskAttempt> attempt;      // the latest attempt
  AttemptLanding landing;                  // where that attempt's result stands on the landing branch
  std::optional<Thread> thread;            // that attempt's thread, when it exists
  std::string reconciled_status;           // set when reconcile would move the task to another status
  bool lease_open = false;                 // an unreleased lease on the thread (it may have expired)
  std::string lease_holder;
  Time lease_expires_at;
  std::optional<ThreadLease> runner_lease;  // the thread's lease when a runner (inbox work) holds it
  std::optional<StalledTask> stalled;      // as `stalled` judges it with its default limits
  bool run_has_worktrees = false;          // some attempt of the run was given a worktree
  std::optional<Message> question;         // the newest question on a blocked thread
  bool answered = false;                   // an answer follows that question
  std::vector<VerifyCommandState> verify;  // in order
  Time now;                                // the moment of the snapshot
  std::vector<std::string> paths;          // the task's write scope
  std::optional<ScopeHold> scope_hold;     // a ready task held back by another's scope
};

class VantryStore {
 public:
  explicit VantryStore(db::Db& db) : db_(db) {}

  // Runs, tasks and dependencies.
  Result<Run> CreateRun(const CreateRunInput& input);
  // The remote the run's attempts are pushed to by default; empty when none.
  Result<std::string> PushRemoteOf(std::string_view run_id);
  Result<Task> AddTask(const AddTaskInput& input);
  Result<TaskDependency> AddDependency(const AddDependencyInput& input);
  // The run's tasks as a plan file holds them (see plan.h).
  Result<Plan> ExportPlan(std::string_view run_id);
  Result<WidenedScope> WidenTaskScope(const WidenScopeInput& input);
  // Changes a task that has not been dispatched yet; once it has been, only
  // its default agent (the worker of its next attempt). A "task_updated"
  // event names the fields that changed.
  Result<Task> SetTask(const SetTaskInput& input);
  Result<Run> GetRun(std::string_view run_id);
  // Brings a stale run status up to date (a write, only when it is stale),
  // then reads the overview.
  Result<RunOverview> RefreshAndReadRunOverview(std::string_view run_id);
  // The overview as stored: one read transaction, no writes, for readers
  // that must never write.
  Result<RunOverview> ReadRunOverview(std::string_view run_id);

  // Views for people; they read and change nothing.
  Result<std::vector<TaskBoardRow>> ListTaskBoard(std::string_view run_id);
  Result<RunGraph> GetRunGraph(std::string_view run_id);
  // The most recently changed runs first.
  Result<std::vector<Run>> ListRuns(int64_t limit);
  // Runs with their task counts and their latest event's time, the most
  // recently active first; only those of `status` when it is not empty.
  Result<std::vector<RunSummary>> ListRunSummaries(std::string_view status, int64_t limit);
  // Why a task is where it is; one read transaction, no writes.
  Result<TaskExplanation> ExplainTask(std::string_view run_id, std::string_view task_id);

  // Ready list and dispatch.
  Result<std::vector<Task>> ListReadyTasks(const ListReadyInput& input);
  // How many tasks of the run are ready, counting up to `cap` at most.
  Result<int64_t> CountReadyTasks(std::string_view run_id, int64_t cap);
  Result<DispatchResult> DispatchTask(const DispatchInput& input);
  Result<TaskWithAttempt> GetTaskWithLatestAttempt(std::string_view run_id, std::string_view task_id);

  // Reconcile and waiting. With a result reader, an attempt that
  // reconcile moves to done records its result commit (the reader runs
  // before the transaction, git being slow next to the write lock). The
  // reader takes every attempt that turned done at once, and answers with
  // their result commits in the same order ("" for none).
  using ResultReader = std::function<Result<std::vector<std::string>>(const std::vector<AttemptBranch>&)>;
  void ReadResultsWith(ResultReader reader) { read_result_ = std::move(reader); }
  // With a result reader, reconcile also looks for the late result of done
  // code work that had none (a commit or a push after the worker said done),
  // at most once per `interval` within this process (a waiting loop
  // reconciles five times a second; a fetch from a remote costs more).
  void LookForLateResultsEvery(std::chrono::milliseconds interval) { late_look_interval_ = interval; }
  Result<ReconcileResult> ReconcileRun(std::string_view run_id);
  // True when ReconcileRun would change a task of the run. Reads only, so a
  // wait woken by another process's write can look before it writes itself.
  Result<bool> ReconcileWouldChange(std::string_view run_id);
  Result<WaitResult> WaitForEvents(const Context& ctx, const WaitInput& input);
  // The id of the run's newest event, 0 when it has none.
  Result<int64_t> LatestRunEventId(std::string_view run_id);

  // The reconcile of one cycle of a waiting loop (this wait and the
  // council's). A cycle woken by the timer reconciles; one woken by another
  // process's write reconciles only when that would change a task, so that
  // two leaders waiting on one run do not wake each other with their own
  // writes for ever. After reconciling, the poller forgets the notifications
  // of our own write. A busy database is retried after a short pause; a
  // failure once the deadline has passed is a time-out.
  enum class WaitReconcile { Skipped, Reconciled, Changed, Retry, TimedOut };
  Result<WaitReconcile> ReconcileForWait(const Context& ctx, std::string_view run_id, PollWake wake, Poller& poller);
  // The run's oldest events of the types after the cursor, at most `limit`
  // (at least one).
  Result<std::vector<RunEvent>> FindRunEventsAfter(std::string_view run_id, int64_t after_event_id,
                                                   const std::vector<std::string>& event_types, int64_t limit = 1);

  // Second attempts. A retry takes a failed task, a cancelled one, and code
  // work that said done without a result.
  Result<NewAttemptResult> RetryTask(const RetryInput& input);
  // A cancelled task that was never dispatched goes back to planned (and is
  // ready at once when its dependencies are), with a "task_reopened" event.
  Result<Task> ReopenTask(std::string_view run_id, std::string_view task_id);
  Result<NewAttemptResult> ReassignTask(const ReassignInput& input);

  // Endings.
  Result<CancelResult> Cancel(const CancelControlInput& input);
  // The attempts whose worktrees the cleanup removes, in run, task and
  // attempt order; no_matching_work when there is none.
  Result<std::vector<TaskAttempt>> ListCleanupCandidates(const CleanupInput& input);
  // Marks the attempts "cleaned" with one "workspace_cleaned" event each;
  // one that another cleanup marked meanwhile is returned as it is recorded,
  // without a second event.
  Result<std::vector<TaskAttempt>> MarkAttemptsCleaned(std::vector<TaskAttempt> attempts);

  // Work nobody is doing: the stalled tasks of a run, longest stalled first
  // (no_matching_work when there is none), and their rescue, each as a new
  // attempt like a reassign: prepared for every listed task with no
  // transaction open, then recorded in one transaction for those that are
  // still stalled; the others' prepared workspaces are undone.
  Result<std::vector<StalledTask>> ListStalledTasks(const StalledInput& input);
  Result<std::vector<RescuedTask>> RescueTasks(const RescueInput& input);

  // Landing finished work. The git side runs between these calls, with no
  // transaction open; each record is one transaction.
  Result<LandingState> ReadLandingState(std::string_view run_id);
  // The run's landing branch, empty when it has none; the run must exist.
  Result<std::string> LandingBranchOf(std::string_view run_id);
  // Records `branch` unless the run has a landing branch already; returns
  // the one recorded.
  Result<std::string> RecordLandingBranch(std::string_view run_id, std::string_view branch);
  // Marks the results of one batch landed, in one transaction: a
  // "task_landed" event each, the last result of their verify commands, and
  // the tasks waiting on them become ready. An attempt recorded as landed
  // already is left as it is, without a second event; returns how many
  // were recorded now.
  Result<int64_t> RecordLanded(const std::vector<RecordLandedInput>& batch);
  // Records that the result could not land ("task_land_failed") and, with
  // retry, gives the task a new attempt as a retry would.
  Result<LandFailureResult> RecordLandFailure(const LandFailureInput& input);

  // Trimming history: the rows of finished runs and of their threads, one
  // transaction per run (IMMEDIATE, or a read for a dry run). A run that is
  // not done or cancelled, or that has an attempt whose thread is still
  // open, is refused and left whole. A named run's refusal is the error;
  // by age, a refused run is listed and the others go on, and only when
  // none could be pruned is the first refusal the error. No run selected:
  // no_matching_work.
  Result<PruneRunsResult> PruneRuns(const PruneRunsInput& input);

  // Questions and answers.
  Result<std::vector<BlockedTask>> ListBlockedTasks(std::string_view run_id);
  Result<AnswerResult> AnswerTask(const AnswerInput& input);

  // What waits for a person in the run (every run when empty), oldest
  // first; one read transaction.
  Result<std::vector<NeedsYouEntry>> ListNeedsYou(std::string_view run_id);

  // The notifier (vantry notify). Deciding reads the events after the
  // notifier's cursor and what needs a person now, and keeps each thing of
  // the kinds asked for that it has not kept before, in one transaction. A
  // notifier of every run starts at the end of the log, and what waits at
  // its start counts as told. Then the things due (oldest first, at most
  // `limit`), each delivery's outcome (a failure with when to try again, or
  // none when tried for the last time), and how many are still to be sent.
  Result<DecidedNotifications> DecideNotifications(const DecideNotificationsInput& input);
  Result<std::vector<Notification>> ListDueNotifications(std::string_view consumer, std::string_view run_id,
                                                         int64_t limit);
  // A thing a loop decided on itself (vantry drive), kept to be sent unless
  // this consumer kept it before under the same key: true when it is new.
  Result<bool> KeepNotification(std::string_view consumer, const Notification& thing);
  Status RecordNotification(std::string_view consumer, const Notification& sent, std::string_view error,
                            std::optional<std::chrono::seconds> retry_after);
  Result<int64_t> CountUndelivered(std::string_view consumer, std::string_view run_id);

 private:
  // The late results found for (task, attempt), or none when it is not
  // time to look again.
  Result<std::map<std::pair<std::string, int64_t>, std::string>> ReadLateResults(std::string_view run_id);

  db::Db& db_;
  ResultReader read_result_;
  std::chrono::milliseconds late_look_interval_{0};
  std::optional<std::chrono::steady_clock::time_point> last_late_look_;
};

}  // namespace store
