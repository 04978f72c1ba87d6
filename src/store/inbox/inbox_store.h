// InboxStore: every operation of the inbox program. Each writing operation
// takes the time once, runs in one IMMEDIATE transaction and writes nothing
// when it fails. The store holds only the open database handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/poll.h"
#include "base/time.h"
#include "db/db.h"
#include "store/prune.h"
#include "store/records.h"
#include "store/thread_write.h"

namespace store {

// Lease length used when none (or a value below 1) is given.
inline constexpr int64_t kDefaultLeaseSeconds = 900;

struct SendInput {
  std::string thread_id, run_id, task_id, subject, from_agent, to_agent, kind, summary, body, payload_json, priority;
  std::vector<ArtifactInput> artifacts;
};

using ClaimResult = ThreadMessage;

struct ListInput {
  std::string agent;
  std::vector<std::string> statuses;
  std::string created_by, assigned_to;
  int64_t limit = 0;
  bool unread = false;
};

struct FetchInput {
  std::string agent;
  std::vector<std::string> statuses;
  int64_t limit = 0;
  bool unread = false;
};

// Which threads a listing puts first.
enum class ThreadOrder {
  Newest,            // the most recently changed first (fetch, list)
  UrgentThenNewest,  // high priority first, then low last; Newest within one priority
};

// The process that holds a lease for its agent (`inbox work`), recorded on
// the lease so that a leader tells a runner that is gone (no renewal) from
// one whose agent is alive but silent. A lease taken by hand has none.
struct LeaseRunner {
  std::string host;
  int64_t pid = 0;
  // Renewals only: how long ago the agent last wrote output (none: it has
  // written nothing yet). Measured by the runner, so that the recorded time
  // is the database's clock minus it, whatever the runner's clock says.
  std::optional<std::chrono::milliseconds> output_age;
};

// The work a worker takes next: the first of its pending threads in
// UrgentThenNewest order, claimed as ClaimThread claims one.
// NeedWorktree::Yes: the thread's task message must name a worktree_path;
// a thread without one is refused before anything is written.
enum class NeedWorktree { No, Yes };
// RemoteWork::Skip: a thread whose attempt was pushed to a remote (its
// payload names one) is left pending for a worker with a clone, and the
// next one is taken instead.
enum class RemoteWork { Take, Skip };
struct NextInput {
  std::string agent;
  int64_t lease_seconds = 0;
  NeedWorktree need_worktree = NeedWorktree::No;
  std::optional<LeaseRunner> runner;
  RemoteWork remote_work = RemoteWork::Take;
};
struct NextResult {
  ClaimResult claimed;
  std::string worktree_path;           // from the task message's payload; may be empty
  std::optional<std::string> payload;  // the task message's payload; none without a task message
  // With RemoteWork::Skip: the pushed attempts' threads passed over. When
  // nothing else is pending, no_matching_work names them instead.
  std::vector<std::string> skipped;
};

// Whether reading a thread moves the reader's cursor to its latest message.
enum class MarkRead { No, Yes };

struct ThreadDetail {
  Thread thread;
  std::vector<Message> messages;
};

struct ClaimInput {
  std::string thread_id, agent;
  int64_t lease_seconds = 0;
  std::optional<LeaseRunner> runner;
};
using RenewInput = ClaimInput;

// A holder giving its thread back without finishing it (a runner stopped by
// a signal): the lease is released at once, so the thread shows as stalled
// now rather than when the lease would have run out.
struct ReleaseInput {
  std::string thread_id, agent, reason;
};

struct UpdateInput {
  std::string thread_id, agent, status, summary, body, payload_json;
  std::vector<ArtifactInput> artifacts;
};

struct ReplyInput {
  std::string thread_id, from_agent, to_agent, kind, summary, body, payload_json;
  std::vector<ArtifactInput> artifacts;
};

struct CompleteInput {
  std::string thread_id, agent, summary, body, payload_json;
  bool failed = false;
  std::vector<ArtifactInput> artifacts;
};

struct CancelInput {
  std::string thread_id, agent, reason;
  std::vector<ArtifactInput> artifacts;
};

// Whether a waiting worker keeps its lease on the thread alive.
enum class KeepLease { No, Yes };

struct WaitReplyInput {
  std::string thread_id, after_message_id;
  int64_t after_event_id = 0;
  std::vector<std::string> kinds;
  std::string agent;
  std::optional<std::chrono::milliseconds> timeout;  // none: no time-out
  // KeepLease::Yes: the agent must hold the thread's lease; it is renewed
  // for lease_seconds (below 1: the default) whenever less than a third of
  // that remains, each time exactly as RenewLease does. Without
  // lease_seconds each renewal is as long as the lease held when the wait
  // began (LeaseSecondsGranted), so a worker that dies while waiting is
  // seen as gone as soon as its claim promised.
  KeepLease keep_lease = KeepLease::No;
  std::optional<int64_t> lease_seconds;
};

struct WaitReplyResult {
  bool woke = false;
  int64_t next_event_id = 0;
  Message message;                       // only when woke
  std::optional<Time> lease_expires_at;  // with KeepLease::Yes: the lease as the wait ends
};

struct WatchInput {
  std::string agent;
  std::vector<std::string> statuses;
  int64_t after_event_id = 0;
  bool start_from_now = false;
  std::optional<std::chrono::milliseconds> timeout;  // none: no time-out
};

struct WatchResult {
  bool woke = false;
  int64_t next_event_id = 0;
  Thread thread;  // the last three only when woke
  Message message;
  Event event;
};

// Which closed threads a prune takes: those outside any run (no run of the
// database has their run id, the case of every thread `send` started
// without --run) that are done, failed or cancelled and were last changed
// longer ago than `older_than`.
struct PruneThreadsInput {
  std::chrono::seconds older_than{0};
  PruneMode mode = PruneMode::Delete;
};

class InboxStore {
 public:
  explicit InboxStore(db::Db& db) : db_(db) {}

  // Sending (new thread or append to an open one).
  Result<ThreadMessage> Send(SendInput input);

  // Reading.
  Result<std::vector<Thread>> FetchThreads(const FetchInput& input);
  Result<std::vector<Thread>> ListThreads(const ListInput& input);
  // How many threads the listing would show without its limit, counting up
  // to `cap` at most.
  Result<int64_t> CountThreads(const ListInput& input, int64_t cap);
  // The thread id a person typed: an existing id as it is, else the one
  // thread whose id starts with it. A prefix of several threads is invalid
  // input naming some of them; one of none is returned unchanged, for the
  // command to report as not found.
  Result<std::string> ResolveThreadId(std::string_view given);
  Result<ThreadDetail> GetThreadForAgent(std::string_view thread_id, std::string_view agent, MarkRead mark_read);

  // Leases.
  Result<ClaimResult> ClaimThread(const Context& ctx, const ClaimInput& input);
  Result<ClaimResult> RenewLease(const RenewInput& input);
  // The thread keeps its status; only the holder may release.
  Result<ThreadMessage> ReleaseLease(const ReleaseInput& input);
  // no_matching_work ("no matching work") when the agent has no pending thread.
  Result<NextResult> ClaimNextThread(const Context& ctx, const NextInput& input);

  // Progress and completion.
  Result<ThreadMessage> UpdateThreadStatus(const UpdateInput& input);
  Result<ThreadMessage> ReplyToThread(const ReplyInput& input);
  Result<ThreadMessage> CompleteThread(const CompleteInput& input);
  Result<ThreadMessage> CancelThread(const CancelInput& input);

  // Trimming history: the closed threads with their messages, artifacts'
  // rows, read cursors, leases and events, in one IMMEDIATE transaction (a
  // read for a dry run). no_matching_work when no thread matches.
  Result<PruneCounts> PruneClosedThreads(const PruneThreadsInput& input);

  // Waiting.
  Result<WaitReplyResult> WaitReply(const Context& ctx, const WaitReplyInput& input);
  Result<WatchResult> WatchThreads(const Context& ctx, const WatchInput& input);

 private:
  Result<ThreadMessage> CreateThread(SendInput input);
  Result<ThreadMessage> AppendThreadMessage(const Thread& existing, SendInput input);
  Result<ClaimResult> ClaimThreadOnce(const ClaimInput& input);
  Result<NextResult> ClaimNextThreadOnce(const NextInput& input);
  Status ClassifyClaimConflict(std::string_view thread_id, std::string_view agent);

  db::Db& db_;
};

// The listing a fetch makes: the agent's threads in the given statuses
// ("pending" when none are given).
ListInput FetchListInput(const FetchInput& input);
// The one statement behind every thread listing, prepared and bound; each
// row is read with ReadThread. Invalid input when `unread` has no agent.
Result<db::Stmt> PrepareThreadList(db::Db& db, const ListInput& input, ThreadOrder order);

// The worktree_path that the thread's task message (its first message of
// kind "task", the dispatch payload) names; empty when there is none.
Result<std::string> TaskWorktreePath(db::Db& db, std::string_view thread_id);
// A text member of a task message's payload, trimmed; empty when the
// payload is no JSON object or the member is missing or no text.
std::string PayloadText(std::string_view payload, std::string_view key);
// The payload of the thread's first "task" message, as stored; none when the
// thread has no task message.
Result<std::optional<std::string>> TaskPayload(db::Db& db, std::string_view thread_id);

// Moves an agent's read cursor on a thread (insert or update). Does nothing
// when the agent or the message ID is empty.
Status MarkThreadRead(db::Db& db, std::string_view thread_id, std::string_view agent, std::string_view message_id,
                      const Time& read_at);

// The caller's lease token, or ErrNoActiveLease / ErrLeaseConflict.
Result<std::string> RequireActiveLease(db::Tx& tx, std::string_view thread_id, std::string_view agent, const Time& now);

struct ActiveLease {
  std::string token;
  Time claimed_at, expires_at;
};
// The caller's active lease, with the same errors as RequireActiveLease.
Result<ActiveLease> ReadActiveLease(db::Db& db, std::string_view thread_id, std::string_view agent, const Time& now);
// How long the claim or renewal that issued the lease's token made it last:
// each records its lease_seconds beside the token in its message. A lease
// whose message is gone counts from its claim to its expiry.
Result<int64_t> LeaseSecondsGranted(db::Db& db, std::string_view thread_id, const ActiveLease& lease);

// The lease length used for a requested one: below 1 means the default.
inline int64_t LeaseDuration(int64_t seconds) { return seconds < 1 ? kDefaultLeaseSeconds : seconds; }

}  // namespace store
