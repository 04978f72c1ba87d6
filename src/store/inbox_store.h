// InboxStore: every operation of the inbox program. Each writing operation
// takes the time once, runs in one IMMEDIATE transaction and writes nothing
// when it fails. The store holds only the open database handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/poll.h"
#include "base/time.h"
#include "db/sqlite.h"
#include "store/primitives.h"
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

// Whether reading a thread moves the reader's cursor to its latest message.
enum class MarkRead { No, Yes };

struct ThreadDetail {
  Thread thread;
  std::vector<Message> messages;
};

struct ClaimInput {
  std::string thread_id, agent;
  int64_t lease_seconds = 0;
};
using RenewInput = ClaimInput;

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

struct WaitReplyInput {
  std::string thread_id, after_message_id;
  int64_t after_event_id = 0;
  std::vector<std::string> kinds;
  std::string agent;
  std::chrono::milliseconds timeout{0};  // zero or negative: no time-out
};

struct WaitReplyResult {
  bool woke = false;
  int64_t next_event_id = 0;
  Message message;  // only when woke
};

struct WatchInput {
  std::string agent;
  std::vector<std::string> statuses;
  int64_t after_event_id = 0;
  bool start_from_now = false;
  std::chrono::milliseconds timeout{0};
};

struct WatchResult {
  bool woke = false;
  int64_t next_event_id = 0;
  Thread thread;  // the last three only when woke
  Message message;
  Event event;
};

class InboxStore {
 public:
  explicit InboxStore(db::Db& db) : db_(db) {}

  // Sending (new thread or append to an open one).
  Result<ThreadMessage> Send(SendInput input);

  // Reading.
  Result<std::vector<Thread>> FetchThreads(const FetchInput& input);
  Result<std::vector<Thread>> ListThreads(const ListInput& input);
  Result<ThreadDetail> GetThreadForAgent(std::string_view thread_id, std::string_view agent, MarkRead mark_read);

  // Leases.
  Result<ClaimResult> ClaimThread(const Context& ctx, const ClaimInput& input);
  Result<ClaimResult> RenewLease(const RenewInput& input);

  // Progress and completion.
  Result<ThreadMessage> UpdateThreadStatus(const UpdateInput& input);
  Result<ThreadMessage> ReplyToThread(const ReplyInput& input);
  Result<ThreadMessage> CompleteThread(const CompleteInput& input);
  Result<ThreadMessage> CancelThread(const CancelInput& input);

  // Waiting.
  Result<WaitReplyResult> WaitReply(const Context& ctx, const WaitReplyInput& input);
  Result<WatchResult> WatchThreads(const Context& ctx, const WatchInput& input);

 private:
  Result<ThreadMessage> CreateThread(SendInput input);
  Result<ThreadMessage> AppendThreadMessage(const Thread& existing, SendInput input);
  Result<ClaimResult> ClaimThreadOnce(const ClaimInput& input);
  Status ClassifyClaimConflict(std::string_view thread_id);

  db::Db& db_;
};

// Moves an agent's read cursor on a thread (insert or update). Does nothing
// when the agent or the message ID is empty.
Status MarkThreadRead(db::Db& db, std::string_view thread_id, std::string_view agent, std::string_view message_id,
                      const Time& read_at);

// The caller's lease token, or ErrNoActiveLease / ErrLeaseConflict.
Result<std::string> RequireActiveLease(db::Db& tx, std::string_view thread_id, std::string_view agent, const Time& now);

}  // namespace store
