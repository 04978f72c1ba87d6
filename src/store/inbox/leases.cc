// Leases: a worker's exclusive, time-limited hold on a thread. A claim turns a
// pending thread into a claimed one and creates (or overwrites a dead) lease
// row; a renewal gives the holder a new token and expiry. Ownership is proved
// by the agent name alone; the token is only reported.
#include <algorithm>
#include <chrono>
#include <string>

#include "base/ids.h"
#include "base/poll.h"
#include "base/strings.h"
#include "base/time.h"
#include "store/inbox/inbox_store.h"
#include "store/inbox/thread_lease.h"
#include "store/sql_text.h"
#include "store/thread_write.h"

namespace store {
namespace {

constexpr int kClaimAttempts = 20;
constexpr std::chrono::milliseconds kClaimRetryPause{25};

// The last second that the stored time form (four-digit years) can hold.
constexpr int64_t kLatestStorableSecond = 253402300799;  // 9999-12-31T23:59:59Z

// now + seconds. A lease reaching past year 9999 would be stored in a form
// that no longer reads back as a time (and, far enough, overflow), leaving its
// holder unable to use it, so such a length is refused.
Result<Time> LeaseExpiry(const Time& now, int64_t seconds) {
  if (seconds > kLatestStorableSecond - now.seconds)
    return Fail(KindError(ErrorKind::InvalidInput, "lease-seconds " + std::to_string(seconds) + " is too large"));
  return now.AddSeconds(seconds);
}

// `now` less a non-negative age (a negative one counts as none).
Time Before(const Time& now, std::chrono::milliseconds age) {
  const int64_t ns = std::max<int64_t>(0, age.count()) * 1'000'000;
  int64_t seconds = now.seconds - ns / 1'000'000'000;
  int64_t nanos = now.nanos - ns % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  return Time{seconds, static_cast<int32_t>(nanos)};
}

std::string LeasePayload(int64_t seconds, std::string_view token) {
  return "{\"lease_seconds\":" + std::to_string(seconds) + ",\"lease_token\":\"" + std::string(token) + "\"}";
}

struct LeaseHolder {
  std::string agent_id;  // empty: there is no active lease
  Time expires_at;
};

// The holder of the thread's unreleased lease that expires after `now`, if
// there is one.
Result<LeaseHolder> ActiveLeaseHolder(db::Db& db, std::string_view thread_id, const Time& now,
                                      std::string_view context) {
  static const std::string sql =
      "SELECT agent_id, expires_at FROM leases WHERE thread_id = ? AND released_at IS NULL AND " +
      SortableTimeSql("expires_at") + " > (SELECT " + SortableTimeSql("n") + " FROM (SELECT ? AS n) AS given)";
  TRY_ASSIGN(auto stmt, db.Prepare(sql), context);
  stmt.BindAll(thread_id, FormatTime(now));
  LeaseHolder holder;
  TRY(stmt.ForEach([&](db::Row& r) {
    holder.agent_id = r.Text();
    holder.expires_at = r.Timestamp();
  }),
      context);
  return holder;
}

// Why `agent` cannot have the thread: who holds it and until when, or that
// the agent holds it already (and need only renew).
Error LeaseHeld(std::string_view thread_id, std::string_view agent, std::string_view holder, const Time& expires_at) {
  std::string until = FormatTime(Time{expires_at.seconds, 0});
  if (holder == agent) {
    return NewError("agent " + std::string(agent) + " already holds the lease on thread " + std::string(thread_id) +
                        " until " + until + "; extend it with \"inbox renew\"",
                    ErrorKind::LeaseConflict);
  }
  return KindError(ErrorKind::LeaseConflict, std::string(holder) + " holds its lease until " + until);
}

Error NotPending(std::string_view thread_id) {
  return KindError(ErrorKind::InvalidState, "thread " + std::string(thread_id) + " is not pending");
}

// Runs one claim attempt until it is not busy, at most kClaimAttempts
// times; the last busy failure is returned when every attempt was.
template <class Attempt>
auto RetryWhileBusy(const Context& ctx, Attempt attempt) -> decltype(attempt()) {
  for (int n = 1;; ++n) {
    auto result = attempt();
    if (result || !result.error().Is(ErrorKind::Busy) || n == kClaimAttempts) return result;
    TRY(WaitForNextPoll(ctx, kClaimRetryPause));
  }
}

// The claim itself, inside the transaction that read the (open) thread:
// refuses a thread under a live lease or not pending, then writes the lease,
// the thread's new state, the claim message and the thread_claimed event.
// Does not commit.
Result<ClaimResult> ClaimOpenThread(OpenThread& open, const ClaimInput& input, const Time& now) {
  TRY_ASSIGN(auto expiry, LeaseExpiry(now, input.lease_seconds));
  const std::string token = NewId("lease");
  const std::string message_id = NewId("msg");
  db::Tx& tx = open.tx;
  Thread thread = open.thread;

  // Any live lease blocks a claim, the caller's own included.
  TRY_ASSIGN(auto holder, ActiveLeaseHolder(tx, thread.thread_id, now, "check active lease"));
  if (!holder.agent_id.empty())
    return Fail(LeaseHeld(thread.thread_id, input.agent, holder.agent_id, holder.expires_at));
  if (thread.status != "pending") return Fail(NotPending(thread.thread_id));

  // A lease row is reused by later claims, but only once it is released or
  // expired at the moment of this claim.
  // A claim by hand clears the runner columns a previous runner's claim left.
  static const std::string upsert =
      "INSERT INTO leases (thread_id, agent_id, lease_token, claimed_at, expires_at, released_at, runner_host, "
      "runner_pid, renewed_at, output_at) "
      "VALUES (?, ?, ?, ?, ?, NULL, ?, ?, NULL, NULL) "
      "ON CONFLICT(thread_id) DO UPDATE SET agent_id = excluded.agent_id, lease_token = excluded.lease_token, "
      "claimed_at = excluded.claimed_at, expires_at = excluded.expires_at, released_at = NULL, "
      "runner_host = excluded.runner_host, runner_pid = excluded.runner_pid, renewed_at = NULL, output_at = NULL "
      "WHERE leases.released_at IS NOT NULL OR " +
      SortableTimeSql("leases.expires_at") + " <= " + SortableTimeSql("excluded.claimed_at");
  std::optional<std::string> runner_host;
  std::optional<int64_t> runner_pid;
  if (input.runner) {
    runner_host = input.runner->host;
    runner_pid = input.runner->pid;
  }
  TRY_ASSIGN(auto leased,
             tx.Execute(upsert, thread.thread_id, input.agent, token, FormatTime(now), FormatTime(expiry),
                        runner_host, runner_pid),
             "upsert lease");
  if (leased == 0) return Fail(KindError(ErrorKind::LeaseConflict));

  TRY_ASSIGN(
      auto moved,
      tx.Execute("UPDATE threads SET status = 'claimed', assigned_to = ?, latest_message_id = ?, updated_at = ? "
                 "WHERE thread_id = ? AND status = 'pending'",
                 input.agent, message_id, FormatTime(now), thread.thread_id),
      "update thread claim status");
  if (moved == 0) return Fail(NotPending(thread.thread_id));

  Message message{.message_id = message_id,
                  .thread_id = thread.thread_id,
                  .from_agent = input.agent,
                  .to_agent = input.agent,
                  .kind = "event",
                  .summary = "thread claimed",
                  .body = "",
                  .payload_json = LeasePayload(input.lease_seconds, token),
                  .created_at = now,
                  .artifacts = {}};
  TRY(InsertMessage(tx, message), "insert claim event message");

  EventInput event{.run_id = thread.run_id,
                   .task_id = thread.task_id,
                   .thread_id = thread.thread_id,
                   .source = "inbox",
                   .event_type = "thread_claimed",
                   .message_id = message_id,
                   .summary = message.summary,
                   .payload_json = message.payload_json,
                   .created_at = now};
  TRY(InsertEvent(tx, event));

  thread.status = "claimed";
  thread.assigned_to = input.agent;
  thread.latest_message_id = message_id;
  thread.updated_at = now;
  return ClaimResult{std::move(thread), std::move(message)};
}

}  // namespace

Result<ClaimResult> InboxStore::ClaimThread(const Context& ctx, const ClaimInput& input) {
  ClaimInput in = input;
  in.lease_seconds = LeaseDuration(input.lease_seconds);
  auto claimed = RetryWhileBusy(ctx, [&] { return ClaimThreadOnce(in); });
  if (claimed || !claimed.error().Is(ErrorKind::Busy)) return claimed;
  // Busy the whole time: tell the caller why, if the thread itself explains it.
  TRY(ClassifyClaimConflict(in.thread_id, in.agent));
  return Fail(Wrap("claim thread", claimed.error()));
}

Result<ClaimResult> InboxStore::ClaimThreadOnce(const ClaimInput& input) {
  TRY_ASSIGN(const Time now, db_.Now());
  TRY_ASSIGN(auto open, BeginOnOpenThread(db_, input.thread_id, "claim"));
  TRY_ASSIGN(auto claimed, ClaimOpenThread(open, input, now));
  TRY(open.tx.Commit(), "commit claim transaction");
  return claimed;
}

Result<NextResult> InboxStore::ClaimNextThread(const Context& ctx, const NextInput& input) {
  if (IsBlank(input.agent)) return Fail(KindError(ErrorKind::InvalidInput, "agent is required"));
  NextInput in = input;
  in.lease_seconds = LeaseDuration(input.lease_seconds);
  auto next = RetryWhileBusy(ctx, [&] { return ClaimNextThreadOnce(in); });
  if (!next && next.error().Is(ErrorKind::Busy)) return Fail(Wrap("claim next thread", next.error()));
  return next;
}

Result<NextResult> InboxStore::ClaimNextThreadOnce(const NextInput& input) {
  TRY_ASSIGN(const Time now, db_.Now());
  // The choice and the claim share one write transaction, so two workers
  // taking work at once never pick the same thread: the second one's choice
  // is made after the first one's claim is committed.
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin next transaction");
  // Pushed attempts passed over are few (a runner without a clone meets
  // them only in a team that also has runners elsewhere); a bounded look
  // keeps the transaction short whatever the backlog.
  const bool skip_remote = input.remote_work == RemoteWork::Skip;
  FetchInput pending{.agent = input.agent, .statuses = {}, .limit = skip_remote ? 50 : 1, .unread = false};
  TRY_ASSIGN(auto stmt, PrepareThreadList(tx, FetchListInput(pending), ThreadOrder::UrgentThenNewest));
  TRY_ASSIGN(auto candidates, stmt.All(ReadThread), "list threads");
  NextResult out;
  std::optional<Thread> chosen;
  for (auto& candidate : candidates) {
    TRY_ASSIGN(out.payload, TaskPayload(tx, candidate.thread_id));
    if (skip_remote && out.payload && !PayloadText(*out.payload, "remote").empty()) {
      out.skipped.push_back(candidate.thread_id);
      continue;
    }
    chosen = std::move(candidate);
    break;
  }
  if (!chosen) {
    if (out.skipped.empty()) return Fail(NoMatchingWorkError("no matching work"));
    std::string listed;
    for (const auto& id : out.skipped) listed += (listed.empty() ? "" : ", ") + id;
    return Fail(NoMatchingWorkError("no matching work: left pending for a worker with a clone (--repo), their "
                                    "attempts being pushed to a remote: " + listed));
  }
  OpenThread open{std::move(tx), std::move(*chosen)};
  if (out.payload) out.worktree_path = PayloadText(*out.payload, "worktree_path");
  if (input.need_worktree == NeedWorktree::Yes && out.worktree_path.empty()) {
    return Fail(KindError(ErrorKind::InvalidState,
                          "thread " + open.thread.thread_id +
                              " has no worktree: its task message names no worktree_path (it was dispatched "
                              "without one); the thread was left pending"));
  }
  ClaimInput claim{open.thread.thread_id, input.agent, input.lease_seconds, input.runner};
  TRY_ASSIGN(out.claimed, ClaimOpenThread(open, claim, now));
  TRY(open.tx.Commit(), "commit next transaction");
  return out;
}

Status InboxStore::ClassifyClaimConflict(std::string_view thread_id, std::string_view agent) {
  TRY_ASSIGN(auto thread, SelectThread(db_, thread_id));
  TRY_ASSIGN(const Time now, db_.Now());
  TRY_ASSIGN(auto holder,
             ActiveLeaseHolder(db_, thread.thread_id, now, "check active lease after busy claim"));
  if (!holder.agent_id.empty()) return Fail(LeaseHeld(thread.thread_id, agent, holder.agent_id, holder.expires_at));
  if (thread.status == "pending") return {};
  return Fail(NotPending(thread.thread_id));
}

Result<ClaimResult> InboxStore::RenewLease(const RenewInput& input) {
  const int64_t seconds = LeaseDuration(input.lease_seconds);
  TRY_ASSIGN(const Time now, db_.Now());
  TRY_ASSIGN(auto expiry, LeaseExpiry(now, seconds));
  const std::string token = NewId("lease");
  const std::string message_id = NewId("msg");

  TRY_ASSIGN(auto open, BeginOnOpenThread(db_, input.thread_id, "renew"));
  const Thread& thread = open.thread;
  TRY(RequireActiveLease(open.tx, thread.thread_id, input.agent, now));

  TRY(db_.Execute("UPDATE leases SET lease_token = ?, expires_at = ?, released_at = NULL, renewed_at = ? "
                  "WHERE thread_id = ?",
                  token, FormatTime(expiry), FormatTime(now), thread.thread_id),
      "renew lease");
  if (input.runner && input.runner->output_age) {
    const Time output_at = Before(now, *input.runner->output_age);
    TRY(db_.Execute("UPDATE leases SET output_at = ? WHERE thread_id = ?", FormatTime(output_at), thread.thread_id),
        "record runner output");
  }

  Message message{.message_id = message_id,
                  .thread_id = thread.thread_id,
                  .from_agent = input.agent,
                  .to_agent = input.agent,
                  .kind = "event",
                  .summary = "lease renewed",
                  .body = "",
                  .payload_json = LeasePayload(seconds, token),
                  .created_at = now,
                  .artifacts = {}};
  return CommitThreadMessage(
      open, WriteThreadMessage(open.tx, thread, std::move(message), {}, thread.status, "thread_renewed"), "renew");
}

Result<ThreadMessage> InboxStore::ReleaseLease(const ReleaseInput& input) {
  TRY_ASSIGN(const Time now, db_.Now());
  TRY_ASSIGN(auto open, BeginOnOpenThread(db_, input.thread_id, "release"));
  const Thread& thread = open.thread;
  TRY(RequireActiveLease(open.tx, thread.thread_id, input.agent, now));
  TRY(ReleaseThreadLeases(open.tx, thread.thread_id, now));
  Message message{.message_id = NewId("msg"),
                  .thread_id = thread.thread_id,
                  .from_agent = input.agent,
                  .to_agent = input.agent,
                  .kind = "event",
                  .summary = "lease released",
                  .body = input.reason,
                  .payload_json = "{}",
                  .created_at = now,
                  .artifacts = {}};
  return CommitThreadMessage(
      open, WriteThreadMessage(open.tx, thread, std::move(message), {}, thread.status, "thread_released"), "release");
}

Result<ActiveLease> ReadActiveLease(db::Db& db, std::string_view thread_id, std::string_view agent, const Time& now) {
  TRY_ASSIGN(auto lease, ReadThreadLease(db, thread_id), "read lease");
  if (!lease || lease->released_at || !(lease->expires_at > now)) return Fail(KindError(ErrorKind::NoActiveLease));
  if (lease->agent_id != agent) return Fail(LeaseHeld(thread_id, agent, lease->agent_id, lease->expires_at));
  return ActiveLease{std::move(lease->token), lease->claimed_at, lease->expires_at};
}

Result<int64_t> LeaseSecondsGranted(db::Db& db, std::string_view thread_id, const ActiveLease& lease) {
  // The thread's messages are few and indexed by thread; the token is unique.
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT json_extract(payload_json, '$.lease_seconds') FROM messages"
                      " WHERE thread_id = ? AND kind = 'event' AND CASE WHEN json_valid(payload_json)"
                      " THEN json_extract(payload_json, '$.lease_token') END = ? LIMIT 1",
                      thread_id, lease.token),
             "read lease length");
  TRY_ASSIGN(auto granted, stmt.One([](db::Row& r) { return r.Int(); }), "read lease length");
  if (granted && *granted > 0) return *granted;
  // Whole seconds, rounded up, and at least one.
  int64_t seconds = lease.expires_at.seconds - lease.claimed_at.seconds;
  if (lease.expires_at.nanos > lease.claimed_at.nanos) ++seconds;
  return std::max<int64_t>(seconds, 1);
}

Result<std::string> RequireActiveLease(db::Tx& tx, std::string_view thread_id, std::string_view agent,
                                       const Time& now) {
  TRY_ASSIGN(auto lease, ReadActiveLease(tx, thread_id, agent, now));
  return std::move(lease.token);
}

}  // namespace store
