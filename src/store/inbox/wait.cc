// Waiting: wait-reply and watch poll the events table every 200 ms from a
// cursor on event_id, which only grows, and poll again at once when another
// process writes to the database. Each poll is one indexed query that
// returns at most one row, run outside any transaction, so waiters never
// hold a lock between polls and never block writers. When the connection
// to a server breaks, a wait reconnects until its own time-out and goes on
// from its cursor: what it writes (a read mark, a lease renewal) is as
// right twice as once.
#include <algorithm>
#include <optional>

#include "base/poll.h"
#include "base/strings.h"
#include "base/time.h"
#include "store/database_poller.h"
#include "store/inbox/inbox_store.h"
#include "store/reconnect.h"
#include "store/sql_text.h"

namespace store {
namespace {

constexpr std::chrono::milliseconds kPollInterval{200};

const std::vector<std::string>& DefaultReplyKinds() {
  static const std::vector<std::string> kinds{"answer", "control", "result"};
  return kinds;
}

std::string AfterEventContext(std::string_view what, int64_t cursor) {
  return std::string(what) + " after event " + std::to_string(cursor);
}

struct ReplyFound {
  int64_t event_id = 0;
  Message message;
};

struct WatchFound {
  Thread thread;
  Message message;
  Event event;
};

// Loads the artifacts of one woken message.
Status AttachMessageArtifacts(db::Db& db, Message& message) {
  std::vector<Message> one{std::move(message)};
  auto st = AttachArtifacts(db, one);
  message = std::move(one.front());
  return st;
}

std::string ReplyQuerySql(size_t kind_count) {
  std::string sql = "SELECT e.event_id, " + Qualify("m", kMessageColumns) +
                    " FROM events e JOIN messages m ON m.message_id = e.message_id"
                    " WHERE e.thread_id = ? AND e.event_id > ?";
  if (kind_count > 0) sql += " AND m.kind IN (" + Placeholders(static_cast<int>(kind_count)) + ")";
  return sql + " ORDER BY e.event_id ASC LIMIT 1";
}

// `query` is prepared from ReplyQuerySql once per wait and reset after every
// poll, so no read transaction outlives the poll.
Result<std::optional<ReplyFound>> FindReplyAfter(db::Db& db, db::Stmt& query, std::string_view thread_id,
                                                 int64_t after_event_id, const std::vector<std::string>& kinds) {
  query.Reset();
  query.Bind(1, thread_id).Bind(2, after_event_id);
  for (size_t i = 0; i < kinds.size(); ++i) query.Bind(static_cast<int>(i + 3), kinds[i]);
  auto found = query.One([](db::Row& r) {
    const int64_t event_id = r.Int();
    return ReplyFound{event_id, ReadMessage(r)};
  });
  query.Reset();
  if (!found) return Fail(Wrap(AfterEventContext("query reply", after_event_id), found.error()));
  if (*found) TRY(AttachMessageArtifacts(db, (*found)->message));
  return std::move(*found);
}

std::string WatchQuerySql(const WatchInput& input) {
  std::string sql = "SELECT " + Qualify("t", kThreadColumns) + ", " + Qualify("e", kEventColumns) + ", " +
                    Qualify("m", kMessageColumns) +
                    " FROM events e"
                    " CROSS JOIN threads t"
                    " JOIN messages m ON m.message_id = e.message_id"
                    " WHERE e.event_id > ? AND t.thread_id = e.thread_id";
  if (!input.agent.empty()) sql += " AND t.assigned_to = ?";
  if (!input.statuses.empty())
    sql += " AND t.status IN (" + Placeholders(static_cast<int>(input.statuses.size())) + ")";
  return sql + " ORDER BY e.event_id ASC LIMIT 1";
}

// CROSS JOIN keeps events as the outer loop: a watch cursor sits at or near
// the newest event, so the range after it is small, while an agent's
// threads (done ones included) only grow. Driven from threads, every idle
// poll would probe the events of the agent's whole history and sort them.
//
// The filters see each thread as it is now, not as it was when the event was
// written: an older event can match once its thread moves into the filter.
Result<std::optional<WatchFound>> FindWatchEventAfter(db::Db& db, db::Stmt& query, const WatchInput& input,
                                                      int64_t after_event_id) {
  query.Reset();
  int index = 0;
  query.Bind(++index, after_event_id);
  if (!input.agent.empty()) query.Bind(++index, input.agent);
  for (const auto& s : input.statuses) query.Bind(++index, s);
  auto found = query.One([](db::Row& r) {
    WatchFound f;
    f.thread = ReadThread(r);  // the columns come as thread, event, message
    f.event = ReadEvent(r);
    f.message = ReadMessage(r);
    return f;
  });
  query.Reset();
  if (!found) return Fail(Wrap(AfterEventContext("query watch event", after_event_id), found.error()));
  if (*found) TRY(AttachMessageArtifacts(db, (*found)->message));
  return std::move(*found);
}

Result<int64_t> LookupEventIdForMessage(db::Db& db, std::string_view thread_id, std::string_view message_id) {
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT MAX(event_id) FROM events WHERE thread_id = ? AND message_id = ?", thread_id, message_id),
             "lookup message event");
  TRY_ASSIGN(auto event_id, stmt.One([](db::Row& r) { return r.NextIsNull() ? std::optional<int64_t>() : r.Int(); }),
             "lookup message event");
  if (!event_id || !*event_id)
    return Fail(KindError(ErrorKind::MessageNotFound,
                          "message " + std::string(message_id) + " not found in thread " + std::string(thread_id)));
  return **event_id;
}

Result<int64_t> CurrentMaxEventId(db::Db& db) {
  TRY_ASSIGN(auto stmt, db.Prepare("SELECT COALESCE(MAX(event_id), 0) FROM events"), "query max event id");
  TRY_ASSIGN(auto max, stmt.One([](db::Row& r) { return r.Int(); }), "query max event id");
  return max.value_or(0);
}

// Keeps a waiting worker's claim alive: once less than a third of the
// lease length (the requested one, else the held lease's own) remains, the
// lease is renewed through RenewLease, exactly as `inbox renew` would.
class LeaseKeeper {
 public:
  // Fails unless the agent holds the thread's lease now.
  static Result<LeaseKeeper> Start(InboxStore& store, db::Db& db, const WaitReplyInput& input) {
    if (IsBlank(input.agent)) return Fail(KindError(ErrorKind::InvalidInput, "agent is required to keep the lease"));
    TRY_ASSIGN(const Time now, db.Now());
    TRY_ASSIGN(auto lease, ReadActiveLease(db, input.thread_id, input.agent, now), "keep lease");
    int64_t seconds = 0;
    if (input.lease_seconds) {
      seconds = LeaseDuration(*input.lease_seconds);
    } else {
      seconds = LeaseSecondsGranted(lease);
    }
    LeaseKeeper keeper(store, input.thread_id, input.agent, seconds);
    keeper.Extend(lease.expires_at);
    return keeper;
  }

  // True when it renewed (and so wrote to the database itself). A renewal
  // that meets a busy database is tried again on the next cycle, while a
  // third of the lease is still left; any other failure (the lease was lost,
  // the thread was closed) ends the wait.
  Result<bool> RenewIfDue() {
    if (NowUtc() < renew_at_) return false;
    auto renewed = store_.RenewLease({thread_id_, agent_, seconds_});
    if (!renewed) {
      if (renewed.error().Is(ErrorKind::Busy)) return false;
      return Fail(Wrap("keep lease", renewed.error()));
    }
    Extend(renewed->message.created_at.AddSeconds(seconds_));
    own_messages_.push_back(renewed->message.message_id);
    return true;
  }

  // A renewal message of this wait (the caller may wait for kind "event").
  bool IsOwnMessage(std::string_view message_id) const {
    return std::find(own_messages_.begin(), own_messages_.end(), message_id) != own_messages_.end();
  }
  const Time& expires_at() const { return expires_at_; }

 private:
  LeaseKeeper(InboxStore& store, std::string thread_id, std::string agent, int64_t seconds)
      : store_(store), thread_id_(std::move(thread_id)), agent_(std::move(agent)), seconds_(seconds) {}

  void Extend(const Time& expires_at) {
    expires_at_ = expires_at;
    // expires_at - seconds / 3, to the millisecond.
    const int64_t third_ms = (seconds_ * 1000 + 2) / 3;
    int64_t nanos = int64_t{expires_at.nanos} - (third_ms % 1000) * 1'000'000;
    int64_t secs = expires_at.seconds - third_ms / 1000;
    if (nanos < 0) {
      nanos += 1'000'000'000;
      --secs;
    }
    renew_at_ = Time{secs, static_cast<int32_t>(nanos)};
  }

  InboxStore& store_;
  std::string thread_id_, agent_;
  int64_t seconds_;
  Time expires_at_, renew_at_;
  std::vector<std::string> own_messages_;
};

// A waiting agent has read a message addressed to it by someone else.
bool ShouldMarkMessageRead(const Message& message, std::string_view agent) {
  return !agent.empty() && message.to_agent == agent && message.from_agent != agent;
}

}  // namespace

Result<WaitReplyResult> InboxStore::WaitReply(const Context& ctx, const WaitReplyInput& input) {
  int64_t cursor = input.after_event_id;
  if (!input.after_message_id.empty()) {
    TRY_ASSIGN(auto message_event, LookupEventIdForMessage(db_, input.thread_id, input.after_message_id));
    cursor = std::max(cursor, message_event);
  }
  const auto& kinds = input.kinds.empty() ? DefaultReplyKinds() : input.kinds;
  std::optional<LeaseKeeper> keeper;
  if (input.keep_lease == KeepLease::Yes) {
    TRY_ASSIGN(auto started, LeaseKeeper::Start(*this, db_, input));
    keeper.emplace(std::move(started));
  }
  Context wait = ctx.Within(input.timeout);
  auto timed_out = [&] {
    WaitReplyResult r{false, cursor, {}, std::nullopt};
    if (keeper) r.lease_expires_at = keeper->expires_at();
    return r;
  };

  Poller poller = DatabasePoller(db_, kPollInterval);
  auto query = db_.Prepare(ReplyQuerySql(kinds.size()));
  if (!query) {
    if (IsDeadlineExceeded(wait)) return timed_out();
    return Fail(Wrap(AfterEventContext("query reply", cursor), query.error()));
  }
  while (true) {
    auto step = [&]() -> Result<std::optional<WaitReplyResult>> {
      TRY_ASSIGN(auto found, FindReplyAfter(db_, *query, input.thread_id, cursor, kinds));
      if (found && keeper && keeper->IsOwnMessage(found->message.message_id)) {
        // Nothing else matches before our own renewal: step over it.
        cursor = found->event_id;
        return std::nullopt;
      }
      if (found) {
        if (ShouldMarkMessageRead(found->message, input.agent)) {
          TRY_ASSIGN(const Time now, db_.Now());
          TRY(MarkThreadRead(db_, input.thread_id, input.agent, found->message.message_id, now));
        }
        WaitReplyResult result{true, found->event_id, std::move(found->message), std::nullopt};
        if (keeper) result.lease_expires_at = keeper->expires_at();
        return result;
      }
      if (keeper) {
        TRY_ASSIGN(const bool renewed, keeper->RenewIfDue());
        if (renewed) {
          // Our own write must not wake us; whatever others committed before
          // it, the next query sees.
          poller.Discard();
          return std::nullopt;
        }
      }
      TRY(poller.Wait(wait));
      return std::nullopt;
    };
    auto stepped = step();
    if (stepped && *stepped) return std::move(**stepped);
    if (stepped) continue;
    TRY_ASSIGN(const bool resumed, ResumeWaiting(db_, wait, stepped.error(), poller, kPollInterval));
    if (!resumed) return timed_out();
  }
}

Result<WatchResult> InboxStore::WatchThreads(const Context& ctx, const WatchInput& input) {
  int64_t cursor = input.after_event_id;
  if (input.start_from_now && input.after_event_id == 0) {
    TRY_ASSIGN(auto max_id, CurrentMaxEventId(db_));
    cursor = max_id;
  }
  Context wait = ctx.Within(input.timeout);
  WatchResult timed_out;
  timed_out.next_event_id = cursor;

  Poller poller = DatabasePoller(db_, kPollInterval);
  auto query = db_.Prepare(WatchQuerySql(input));
  if (!query) {
    if (IsDeadlineExceeded(wait)) return timed_out;
    return Fail(Wrap(AfterEventContext("query watch event", cursor), query.error()));
  }
  while (true) {
    auto step = [&]() -> Result<std::optional<WatchResult>> {
      TRY_ASSIGN(auto found, FindWatchEventAfter(db_, *query, input, cursor));
      if (found) {
        const int64_t event_id = found->event.event_id;
        return WatchResult{true, event_id, std::move(found->thread), std::move(found->message),
                           std::move(found->event)};
      }
      TRY(poller.Wait(wait));
      return std::nullopt;
    };
    auto stepped = step();
    if (stepped && *stepped) return std::move(**stepped);
    if (stepped) continue;
    TRY_ASSIGN(const bool resumed, ResumeWaiting(db_, wait, stepped.error(), poller, kPollInterval));
    if (!resumed) return timed_out;
  }
}

}  // namespace store
