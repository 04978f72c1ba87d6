// VantryStore: the scheduler's operations over runs, tasks, dependencies,
// attempts and the inbox threads that carry them. Each writing operation
// takes the time once, runs in one IMMEDIATE transaction and leaves nothing
// behind when it fails. The store holds only the open database handle.
//
// The free functions below are the shared steps that several operations
// (and later ones such as retry, cancel and the council) run inside their
// own transactions; they take the connection that carries the transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "protocol/json_writer.h"
#include "store/errors.h"
#include "store/primitives.h"
#include "store/records.h"
#include "store/time.h"
#include "store/vantry_records.h"
#include "store/vantry_workspace.h"

namespace store {

// ---------------------------------------------------------------------------
// Records that only the scheduler reads.

// One row of the event log as the scheduler reports it.
struct RunEvent {
  int64_t event_id = 0;
  std::string type, run_id, task_id;
  std::string thread_id;  // NULL and "" both read as empty
  std::string summary;
  std::string payload;  // raw JSON
  Time created_at;
};

// Number of tasks of a run per status.
using TaskCounts = std::map<std::string, int64_t>;

struct BlockedTask {
  Task task;
  TaskAttempt attempt;
  Message question;  // the latest question of the attempt's thread, with artifacts
};

// ---------------------------------------------------------------------------
// Inputs and results.

struct CreateRunInput {
  std::string run_id, goal, summary;
};

struct AddTaskInput {
  std::string run_id, task_id, title, summary, default_to, acceptance_json, priority;
};

struct AddDependencyInput {
  std::string run_id, task_id, depends_on_task_id;
};

struct RunOverview {
  Run run;
  TaskCounts task_counts;
  std::vector<Task> tasks;
};

struct ListReadyInput {
  std::string run_id;
  int64_t limit = 0;  // below 1: 20
};

struct DispatchInput {
  std::string run_id, task_id, to_agent, body, base_ref;
  DispatchWorkspacePreparer prepare_workspace;  // may be empty
};

struct DispatchResult {
  Task task;
  TaskAttempt attempt;
  Thread thread;
  Message message;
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
  std::chrono::milliseconds timeout{0};  // zero or negative: no limit
};

struct WaitResult {
  bool woke = false;
  int64_t next_event_id = 0;
  std::vector<RunEvent> events;  // the one event found; empty after a time-out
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

// ---------------------------------------------------------------------------
// Workspace finalisation of a dispatch.

// Holds the cleanup of a prepared workspace until the dispatch transaction
// has either committed or failed. Finish runs the cleanup exactly once when
// the transaction did not commit; a finalizer that is never finished counts
// as "not committed" when it goes out of scope, so no early return can leak
// a worktree.
class WorkspaceFinalizer {
 public:
  WorkspaceFinalizer() = default;
  WorkspaceFinalizer(const WorkspaceFinalizer&) = delete;
  WorkspaceFinalizer& operator=(const WorkspaceFinalizer&) = delete;
  ~WorkspaceFinalizer() { Finish(false); }

  void Arm(std::function<void()> cleanup);
  void Finish(bool committed);

 private:
  std::function<void()> cleanup_;
  bool finished_ = false;
};

// ---------------------------------------------------------------------------
// The store.

class VantryStore {
 public:
  explicit VantryStore(db::Db& db) : db_(db) {}

  // Runs, tasks and dependencies.
  Result<Run> CreateRun(const CreateRunInput& input);
  Result<Task> AddTask(const AddTaskInput& input);
  Result<TaskDependency> AddDependency(const AddDependencyInput& input);
  Result<Run> GetRun(std::string_view run_id);
  Result<RunOverview> GetRunOverview(std::string_view run_id);

  // Ready list and dispatch.
  Result<std::vector<Task>> ListReadyTasks(const ListReadyInput& input);
  Result<DispatchResult> DispatchTask(const DispatchInput& input);
  Result<TaskWithAttempt> GetTaskWithLatestAttempt(std::string_view run_id, std::string_view task_id);

  // Reconcile and waiting.
  Result<ReconcileResult> ReconcileRun(std::string_view run_id);
  Result<WaitResult> WaitForEvents(const Context& ctx, const WaitInput& input);
  // The run's oldest event of one of the types after the cursor, if any.
  Result<std::optional<RunEvent>> findRunEventsAfter(std::string_view run_id, int64_t after_event_id,
                                                     const std::vector<std::string>& event_types);

  // Questions and answers.
  Result<std::vector<BlockedTask>> ListBlockedTasks(std::string_view run_id);
  Result<AnswerResult> AnswerTask(const AnswerInput& input);

 private:
  db::Db& db_;
};

// ---------------------------------------------------------------------------
// Shared steps and helpers.

// Column lists in row-reader order.
inline constexpr std::string_view kRunColumns = "run_id, goal, summary, status, created_at, updated_at";
inline constexpr std::string_view kTaskColumns =
    "run_id, task_id, title, summary, status, default_to, priority, acceptance_json, latest_attempt_no, "
    "created_at, updated_at";
inline constexpr std::string_view kAttemptColumns =
    "run_id, task_id, attempt_no, assigned_to, thread_id, base_ref, base_commit, branch_name, worktree_path, "
    "workspace_status, result_commit, status, created_at, updated_at";
inline constexpr int kTaskColumnCount = 11;
inline constexpr int kAttemptColumnCount = 14;

Run scanRun(const db::Stmt& row, int first = 0);
Task scanTask(const db::Stmt& row, int first = 0);
TaskAttempt scanAttempt(const db::Stmt& row, int first = 0);
// The 11 task columns followed by the 14 attempt columns.
void scanTaskAndAttempt(const db::Stmt& row, Task* task, TaskAttempt* attempt);
RunEvent scanRunEvent(const db::Stmt& row, int first = 0);

// Not-found errors: "run not found: <id>", "task not found: <run>/<task>",
// "invalid state: attempt <run>/<task>/<n> not found".
Result<Run> selectRun(db::Db& db, std::string_view run_id);
Result<Task> selectTask(db::Db& db, std::string_view run_id, std::string_view task_id);
Result<TaskAttempt> selectAttempt(db::Db& db, std::string_view run_id, std::string_view task_id,
                                  int64_t attempt_no);
Result<std::vector<Task>> listTasksForRun(db::Db& db, std::string_view run_id);

// Moves the run's tasks between "planned" and "ready" as their dependencies
// allow, writing task_ready for each task that became ready.
Status refreshReadyStates(db::Db& tx, std::string_view run_id, const Time& now);
// True when no dependency of the task is unfinished.
Result<bool> dependenciesSatisfied(db::Db& tx, std::string_view run_id, std::string_view task_id);
// Re-derives the run's status from its task counts and writes it.
Status updateRunAggregateStatus(db::Db& tx, std::string_view run_id, const Time& now);
// Both of the above, in that order: what every operation that changes
// tasks ends with.
Status refreshRunStatus(db::Db& tx, std::string_view run_id, const Time& now);
Result<TaskCounts> collectTaskCounts(db::Db& db, std::string_view run_id);
std::string deriveRunStatus(const TaskCounts& counts);

// An event written by the scheduler (source "vantry"); thread and message
// IDs are filled in by callers that have them.
EventInput vantryEvent(std::string_view type, std::string_view run_id, std::string_view task_id,
                       std::string_view summary, std::string payload, const Time& now);

// The dispatch step, in two halves so that no transaction is open while the
// workspace preparer runs git. Every operation that creates an attempt (a
// dispatch, and later a retry or a reassign) follows the same order: read
// and check the task; PrepareDispatch with no transaction open; then one
// IMMEDIATE transaction that reads the task again, checks its status in the
// operation's own terms and calls dispatchTaskTx; finally finish the
// finalizer with whether that transaction committed.

// What PrepareDispatch settled for one new attempt.
struct PreparedDispatch {
  std::string agent;  // the worker the attempt goes to
  int64_t attempt_no = 0;
  DispatchWorkspace workspace;
};

// Outside any transaction: resolves the agent (the trimmed to-agent, else the
// task's default; with neither it fails with invalid input before the
// preparer is called), numbers the attempt after the task's latest, and runs
// the preparer, if any, with the task as read before. Without a preparer the
// workspace records only the trimmed base ref. A preparer's error is
// returned unchanged; once a workspace is prepared `finalizer` holds its
// cleanup.
Result<PreparedDispatch> PrepareDispatch(const Task& task, std::string_view to_agent, std::string_view base_ref,
                                         const DispatchWorkspacePreparer& prepare, WorkspaceFinalizer& finalizer);

// Inside the caller's transaction, with `task` as read there: fails with
// invalid state when the task's latest attempt is no longer the one before
// `prepared.attempt_no` (another process created an attempt meanwhile), else
// writes thread, message, events, attempt and task.
Result<DispatchResult> dispatchTaskTx(db::Db& tx, const Task& task, std::string_view body,
                                      const PreparedDispatch& prepared, const Time& now);
std::string buildDispatchPayload(const Task& task, int64_t attempt_no, const DispatchWorkspace& workspace);

// The newest question message of a thread, with its artifacts;
// "invalid state: blocked thread <id> has no question message" when none.
Result<Message> selectLatestQuestionMessage(db::Db& db, std::string_view thread_id);
inline Result<std::map<std::string, std::vector<Artifact>>> loadArtifactsForMessageIDsFromQueryer(
    db::Db& db, const std::vector<std::string>& message_ids) {
  return loadArtifactsForMessageIDs(db, message_ids);
}

// The event types a wait watches: trimmed, blanks and repeats dropped, the
// four defaults when nothing remains.
std::vector<std::string> normalizeWaitEventTypes(const std::vector<std::string>& types);
std::string summarizeAnswer(std::string_view body);

// "low", "normal" (also for blank) or "high", else invalid input.
Result<std::string> normalizePriority(std::string_view priority);
// Trimmed; blank gives `fallback`; otherwise compact JSON or invalid input.
Result<std::string> validateAndNormalizeJSONDefault(std::string_view field, std::string_view value,
                                                    std::string_view fallback);
bool isUniqueConstraintError(const Error& err);
// NULL for blank text, else the text unchanged.
std::optional<std::string> nullIfEmpty(std::string_view value);

// ---------------------------------------------------------------------------
// Stored JSON.

// An object for marshalJSON: members are encoded as they are set and come
// out compact, with keys in byte order, <, > and & escaped as \u003c, \u003e
// and \u0026. Marshal yields "{}" when a member could not be encoded.
class JsonMap {
 public:
  JsonMap& Set(std::string key, std::string_view text);
  JsonMap& SetInt(std::string key, int64_t value);
  JsonMap& SetDouble(std::string key, double value);
  JsonMap& SetBool(std::string key, bool value);
  JsonMap& SetStrings(std::string key, const std::vector<std::string>& values);
  JsonMap& SetMap(std::string key, const JsonMap& value);
  // Decodes stored JSON into a generic value and encodes it again (sorted
  // keys, numbers through a double). Returns false and sets nothing when the
  // text does not parse.
  bool SetDecoded(std::string key, std::string_view json);

  std::string Marshal() const;

 private:
  std::map<std::string, std::string> members_;  // key -> encoded value
  bool failed_ = false;
};

inline std::string marshalJSON(const JsonMap& value) { return value.Marshal(); }
std::string marshalJSON(const std::vector<std::string>& values);
// A JSON string literal as marshalJSON writes it.
std::string encodeJSONString(std::string_view text);
// Stored JSON made acceptable to the generic decoder. Validation lets
// invalid UTF-8 and unpaired surrogate escapes through inside strings; the
// decoder would reject the whole document, so they become U+FFFD (one per
// invalid byte or unpaired escape) and a value accepted when it was stored
// still decodes later.
std::string decodableJSON(std::string_view json);

// JSON forms in declared member order.
void WriteJson(protocol::JsonWriter& w, const Run& run);
void WriteJson(protocol::JsonWriter& w, const Task& task);
void WriteJson(protocol::JsonWriter& w, const TaskAttempt& attempt);
void WriteJson(protocol::JsonWriter& w, const TaskDependency& dep);
void WriteJson(protocol::JsonWriter& w, const RunEvent& event);
void WriteJson(protocol::JsonWriter& w, const BlockedTask& blocked);
void WriteJson(protocol::JsonWriter& w, const TaskCounts& counts);

}  // namespace store
