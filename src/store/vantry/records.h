// The scheduler's records (runs, tasks, attempts, dependencies, run events)
// as the vantry program reads and prints them: their row readers, the
// single-row selects and their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/db.h"
#include "protocol/json_writer.h"
#include "store/inbox/thread_lease.h"
#include "store/records.h"

namespace store {

struct Run {
  std::string run_id, goal, summary, status;
  Time created_at, updated_at;
};

struct Task {
  std::string run_id, task_id, title, summary, status;
  std::string default_to;  // NULL reads as empty
  std::string priority;
  std::string acceptance_json;    // raw JSON
  int64_t latest_attempt_no = 0;  // NULL reads as 0
  Time created_at, updated_at;
};

struct TaskAttempt {
  std::string run_id, task_id;
  int64_t attempt_no = 0;
  std::string assigned_to, thread_id;
  // Nullable columns; NULL reads as empty.
  std::string base_ref, base_commit, branch_name, worktree_path, workspace_status, result_commit;
  std::string status;
  Time created_at, updated_at;
};

// Where an attempt's result stands on its run's landing branch; all empty
// for an attempt no land has taken up.
struct AttemptLanding {
  std::string state;          // "landed", "conflict", "check_failed"
  std::string landed_commit;  // the merge commit, once landed
  std::string detail;         // what failed
};

struct TaskDependency {
  std::string run_id, task_id, depends_on_task_id;
};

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

// A task whose latest attempt is open while nobody works on it: its thread
// was never claimed within the allowed time, or it was claimed and has no
// active lease any more.
// What git needs to find an attempt's work: its worktree, branch and the
// commit it started from.
struct AttemptBranch {
  std::string worktree_path, branch_name, base_commit;
  std::string remote;  // the remote the branch was pushed to, if the dispatch pushed it
};

struct StalledTask {
  Task task;
  TaskAttempt attempt;
  Thread thread;       // the attempt's thread as it is now
  Time since;          // when the lease ran out (or was released), or when the attempt was dispatched
  std::string reason;  // "lease expired at <since>", "not claimed since <since>", ...
  // One word for the reason: "never_claimed", "no_lease", "lease_released",
  // "lease_expired", "runner_gone" (a runner's lease ran out: it stopped
  // renewing), or "silent" (a runner still renews, but its agent wrote no
  // output and no message for a while; listed, never rescued).
  std::string state;
  std::optional<ThreadLease> lease;  // the thread's lease row, if it has one
};

// A rescued task: its new attempt, thread and task message, the previous
// attempt as it was before the rescue, and why it was rescued.
struct RescuedTask {
  Task task;
  TaskAttempt attempt;
  Thread thread;
  Message message;
  TaskAttempt previous_attempt;
  std::string reason;
};

// Column lists in row-reader order.
inline constexpr std::string_view kRunColumns = "run_id, goal, summary, status, created_at, updated_at";
inline constexpr std::string_view kTaskColumns =
    "run_id, task_id, title, summary, status, default_to, priority, acceptance_json, latest_attempt_no, "
    "created_at, updated_at";
inline constexpr std::string_view kAttemptColumns =
    "run_id, task_id, attempt_no, assigned_to, thread_id, base_ref, base_commit, branch_name, worktree_path, "
    "workspace_status, result_commit, status, created_at, updated_at";
// The join from tasks "t" to their latest attempt "a": " JOIN task_attempts a
// ON ..." (or " LEFT JOIN ..." for tasks that may have none yet).
enum class JoinKind { Inner, Left };
std::string LatestAttemptJoin(JoinKind kind);
inline constexpr std::string_view kRunEventColumns =
    "event_id, event_type, run_id, task_id, thread_id, summary, payload_json, created_at";

Run ReadRun(db::Row& row);
Task ReadTask(db::Row& row);
TaskAttempt ReadAttempt(db::Row& row);
RunEvent ReadRunEvent(db::Row& row);

// Not-found errors: "run not found: <id>", "task not found: <run>/<task>",
// "invalid state: attempt <run>/<task>/<n> not found".
Result<Run> SelectRun(db::Db& db, std::string_view run_id);
Result<Task> SelectTask(db::Db& db, std::string_view run_id, std::string_view task_id);
Result<TaskAttempt> SelectAttempt(db::Db& db, std::string_view run_id, std::string_view task_id, int64_t attempt_no);
// The attempt, of any run and task, that records this worktree path or this
// branch, as the connection sees it now; the first in run, task and attempt
// order when several do. A blank path or branch matches nothing.
Result<std::optional<TaskAttempt>> FindAttemptHolding(db::Db& db, std::string_view worktree_path,
                                                      std::string_view branch_name);
Result<std::vector<Task>> ListTasksForRun(db::Db& db, std::string_view run_id);

// "<run>/<task> attempt <n>", as messages name an attempt.
std::string AttemptLabel(const TaskAttempt& attempt);

// JSON forms in declared member order.
void WriteJson(protocol::JsonWriter& w, const Run& run);
void WriteJson(protocol::JsonWriter& w, const Task& task);
void WriteJson(protocol::JsonWriter& w, const TaskAttempt& attempt);
// The members of that object without its braces, for a record that adds
// members of its own after them.
void WriteAttemptMembers(protocol::JsonWriter& w, const TaskAttempt& attempt);
void WriteJson(protocol::JsonWriter& w, const TaskDependency& dep);
void WriteJson(protocol::JsonWriter& w, const RunEvent& event);
void WriteJson(protocol::JsonWriter& w, const BlockedTask& blocked);
void WriteJson(protocol::JsonWriter& w, const StalledTask& stalled);
void WriteJson(protocol::JsonWriter& w, const RescuedTask& rescued);
void WriteJson(protocol::JsonWriter& w, const TaskCounts& counts);

}  // namespace store
