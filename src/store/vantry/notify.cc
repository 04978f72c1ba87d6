// The notifier's records. A decision is read first in a read transaction;
// only when it has something to keep (a new thing, a cursor that moved) is
// it taken again under the write lock and written, so a notifier that polls
// a quiet run never queues for the lock the workers write through.
#include "store/vantry/notify.h"

#include "base/strings.h"
#include "store/vantry/vantry_store.h"

namespace store {
namespace {

// `exists` tells a notifier that has never decided from one whose cursor stands at 0; Plan::Empty
// and the start of a new notifier depend on the difference.
struct Cursor {
  bool exists = false;
  int64_t last_event_id = 0;
};

// Cursors are kept per consumer and run id. A notifier of every run uses the row with the empty
// run id, so it shares no position with a notifier of a single run under the same name.
Result<Cursor> ReadCursor(db::Db& db, std::string_view consumer, std::string_view run_id) {
  TRY_ASSIGN(auto stmt, db.Query("SELECT last_event_id FROM notify_cursors WHERE consumer = ? AND run_id = ?", consumer,
                                 run_id),
             "query notify cursor");
  TRY_ASSIGN(auto row, stmt.One([](db::Row& r) { return r.Int(); }), "read notify cursor");
  if (!row) return Cursor{};
  return Cursor{true, *row};
}

// The newest event of the run (of every run) after `after`, or `after`; and
// the runs those events belong to.
struct NewEvents {
  int64_t last = 0;
  std::set<std::string, std::less<>> runs;
};

// `last` begins at `after` and only grows, so a caller can store it as the new cursor without
// moving backwards.
Result<NewEvents> ReadNewEvents(db::Db& db, std::string_view run_id, int64_t after) {
  NewEvents out{after, {}};
  if (!run_id.empty()) {
    TRY_ASSIGN(auto stmt,
               db.Query("SELECT MAX(event_id) FROM events WHERE run_id = ? AND event_id > ?", run_id, after),
               "query new events");
    // MAX without GROUP BY gives a row even when nothing matches, holding NULL. That becomes 0,
    // which is not above `after`, so with `after` at 7 and no newer event `last` stays 7 and
    // `runs` stays empty.
    TRY_ASSIGN(auto last, stmt.One([](db::Row& r) { return r.NextIsNull() ? int64_t{0} : r.Int(); }),
               "read new events");
    if (last && *last > after) out.last = *last, out.runs.insert(std::string(run_id));
    return out;
  }
  // With GROUP BY a run without newer events has no row at all, so no NULL needs handling here.
  TRY_ASSIGN(auto stmt, db.Query("SELECT run_id, MAX(event_id) FROM events WHERE event_id > ? GROUP BY run_id", after),
             "query new events");
  TRY(stmt.ForEach([&](db::Row& r) {
    std::string run = r.Text();
    // Takes the highest id over the runs: from 7, runs whose newest events are 12 and 9 move the
    // cursor to 12.
    out.last = std::max(out.last, r.Int());
    out.runs.insert(std::move(run));
  }),
      "read new events");
  return out;
}

// Delivered rows are included on purpose: a thing already sent must stay known, or the next
// decision would pick it as fresh again.
Result<std::set<std::string, std::less<>>> KeptKeys(db::Db& db, std::string_view consumer, std::string_view run_id) {
  std::string sql = "SELECT event_key FROM notify_outbox WHERE consumer = ?";
  if (!run_id.empty()) sql += " AND run_id = ?";
  TRY_ASSIGN(auto stmt, db.Prepare(sql), "query kept notifications");
  stmt.Bind(1, consumer);
  if (!run_id.empty()) stmt.Bind(2, run_id);
  std::set<std::string, std::less<>> keys;
  TRY(stmt.ForEach([&](db::Row& r) { keys.insert(r.Text()); }), "read kept notifications");
  return keys;
}

// Keeps one thing to send unless the consumer kept it before; a thing kept
// with `told_already` counts as sent. The rows added (0 or 1).
Result<int64_t> InsertOutbox(db::Db& db, std::string_view consumer, const Notification& n, const std::string& since,
                             const std::string& at, std::string_view told_already) {
  // A told row gets delivered_at at once and carries `told_already` in last_error, so it is never
  // listed as due. Any other row has next_try_at set to `at` and is due immediately. On a conflict
  // the earlier row keeps its tries and its delivery; `n.tries` is not used.
  const bool told = !told_already.empty();
  TRY_ASSIGN(auto added,
             db.Execute("INSERT INTO notify_outbox (consumer, run_id, event_key, kind, body_json, since_at, tries,"
                        " next_try_at, delivered_at, last_error, created_at) VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?)"
                        " ON CONFLICT (consumer, run_id, event_key) DO NOTHING",
                        consumer, n.run_id, n.event_key, n.kind, n.body_json, since, at,
                        told ? std::optional<std::string>(at) : std::nullopt, std::string(told_already), at),
             "keep notification");
  return static_cast<int64_t>(added);
}

// The key holds only the run id, so a consumer is told once that a run is done, even if the run's
// updated_at changes later.
NeedsYouEntry DoneEntry(const Run& run) {
  NeedsYouEntry e;
  e.kind = kNotifyDone;
  e.run_id = run.run_id;
  e.key = "done:" + run.run_id;
  e.since = run.updated_at;
  e.text = "run " + run.run_id + " is done";
  return e;
}

// What a decision would keep: the new things, and where the cursor goes.
struct Plan {
  Cursor cursor;
  NewEvents events;
  std::vector<NeedsYouEntry> fresh;
  bool run_finished = false;
  // A notifier without a cursor is never empty, even when nothing waits: its first decision has to
  // be written for the cursor row to exist.
  bool Empty() const { return cursor.exists && fresh.empty() && events.last == cursor.last_event_id; }
};

// Only reads, which lets DecideNotifications run it once in the read transaction and again under
// the write lock.
Result<Plan> MakePlan(db::Db& db, const DecideNotificationsInput& input, const Time& now) {
  Plan plan;
  TRY_ASSIGN(plan.cursor, ReadCursor(db, input.consumer, input.run_id));
  std::vector<NeedsYouEntry> candidates;
  if (!input.run_id.empty()) {
    TRY_ASSIGN(auto run, SelectRun(db, input.run_id));
    // A cancelled run counts as finished but adds no "done" entry.
    plan.run_finished = run.status == "done" || run.status == "cancelled";
    // Added on every decision while the run is done; the kept keys below stop it from being told
    // twice.
    if (run.status == "done") candidates.push_back(DoneEntry(run));
  }
  TRY_ASSIGN(plan.events, ReadNewEvents(db, input.run_id, plan.cursor.last_event_id));
  if (input.run_id.empty()) {
    // Every run: a run that finished shows in the events that finished it.
    for (const auto& run_id : plan.events.runs) {
      auto run = SelectRun(db, run_id);
      if (!run) return Fail(std::move(run.error()));
      if (run->status == "done") candidates.push_back(DoneEntry(*run));
    }
  }
  // Read whether or not there are new events: a stall comes from time passing, so it can be fresh
  // while the cursor stands still.
  TRY_ASSIGN(auto needs, SelectNeedsYou(db, input.run_id, now));
  candidates.insert(candidates.end(), std::make_move_iterator(needs.begin()), std::make_move_iterator(needs.end()));
  TRY_ASSIGN(auto kept, KeptKeys(db, input.consumer, input.run_id));
  // Kinds the notifier did not ask for are dropped here without being kept, yet the cursor still
  // moves past their events.
  for (auto& e : candidates)
    if (input.kinds.contains(e.kind) && !kept.contains(e.key)) plan.fresh.push_back(std::move(e));
  return plan;
}

}  // namespace

Result<DecidedNotifications> VantryStore::DecideNotifications(const DecideNotificationsInput& input) {
  if (IsBlank(input.consumer)) return Fail(KindError(ErrorKind::InvalidInput, "notifier name is required"));
  // One time serves both plans, so stalls are judged against the same moment in each.
  TRY_ASSIGN(const Time now, db_.Now());
  {
    // The enclosing block ends this transaction before the writing one begins.
    TRY_ASSIGN(auto read, db::Tx::Begin(db_, db::TxKind::Deferred), "begin notify read transaction");
    TRY_ASSIGN(auto plan, MakePlan(db_, input, now));
    TRY(read.Commit(), "commit notify read transaction");
    if (plan.Empty()) return DecidedNotifications{plan.cursor.last_event_id, 0, false, plan.run_finished};
  }
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin notify transaction");
  // Made afresh because another process may have written between the two transactions; the first
  // plan only decided whether the lock was worth taking.
  TRY_ASSIGN(auto plan, MakePlan(db_, input, now));
  DecidedNotifications out{plan.events.last, 0, !plan.cursor.exists, plan.run_finished};
  // A notifier of every run starts now: the log before it, and what waits
  // at its start, are not news to it.
  const bool baseline = out.started && input.run_id.empty();
  // A notifier of a single run skips this, so what already waits in that run at its first decision
  // is sent.
  if (baseline) {
    TRY_ASSIGN(auto stmt, db_.Query("SELECT COALESCE(MAX(event_id), 0) FROM events"), "query last event");
    TRY_ASSIGN(auto last, stmt.One([](db::Row& r) { return r.Int(); }), "read last event");
    out.cursor = last.value_or(0);
  }
  const std::string at = FormatTime(now);
  for (const auto& e : plan.fresh) {
    // The formatter runs while the write transaction is open, so a slow one holds up other
    // writers. Without a formatter the body is an empty JSON object.
    const std::string body = input.format ? input.format(e, now) : std::string("{}");
    // Baseline entries are stored as already delivered. Their keys then turn up in KeptKeys, which
    // keeps later decisions from telling them, and `added` stays 0.
    TRY_ASSIGN(auto added, InsertOutbox(db_, input.consumer, {e.run_id, e.key, e.kind, body, 0}, FormatTime(e.since), at,
                                        baseline ? "waiting when the notifier started" : ""));
    if (!baseline) out.added += static_cast<size_t>(added);
  }
  // Belongs in the same transaction as the inserts above: a cursor saved without them would step
  // over events whose things were never kept.
  TRY(db_.Execute("INSERT INTO notify_cursors (consumer, run_id, last_event_id, updated_at) VALUES (?, ?, ?, ?)"
                  " ON CONFLICT (consumer, run_id) DO UPDATE SET last_event_id = excluded.last_event_id,"
                  " updated_at = excluded.updated_at",
                  input.consumer, input.run_id, out.cursor, at),
      "move notify cursor");
  TRY(tx.Commit(), "commit notify transaction");
  return out;
}

// Keeps a thing the caller built itself, waiting since now, and leaves the cursor alone. False
// means this consumer already holds the key for that run, and the earlier row is unchanged.
Result<bool> VantryStore::KeepNotification(std::string_view consumer, const Notification& thing) {
  if (IsBlank(consumer)) return Fail(KindError(ErrorKind::InvalidInput, "notifier name is required"));
  if (IsBlank(thing.event_key)) return Fail(KindError(ErrorKind::InvalidInput, "a notification needs a key"));
  TRY_ASSIGN(const Time now, db_.Now());
  const std::string at = FormatTime(now);
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin keep notification transaction");
  TRY_ASSIGN(auto added, InsertOutbox(db_, consumer, thing, at, at, ""));
  TRY(tx.Commit(), "commit keep notification transaction");
  return added > 0;
}

Result<std::vector<Notification>> VantryStore::ListDueNotifications(std::string_view consumer,
                                                                     std::string_view run_id, int64_t limit) {
  TRY_ASSIGN(const Time now, db_.Now());
  // Due means not delivered and with its retry time reached. The times compared are strings made
  // by FormatTime, so that format has to sort in time order.
  std::string sql =
      "SELECT run_id, event_key, kind, body_json, tries FROM notify_outbox"
      " WHERE consumer = ? AND delivered_at IS NULL AND next_try_at <= ?";
  if (!run_id.empty()) sql += " AND run_id = ?";
  sql += " ORDER BY since_at, created_at, event_key LIMIT ?";
  TRY_ASSIGN(auto stmt, db_.Prepare(sql), "query due notifications");
  int param = 0;
  stmt.Bind(++param, consumer);
  stmt.Bind(++param, FormatTime(now));
  // The bind order follows the placeholders in the SQL. The limit is parameter 3 or 4 depending on
  // the run filter, hence the counter.
  if (!run_id.empty()) stmt.Bind(++param, run_id);
  // A limit of 0 or less is raised to 1.
  stmt.Bind(++param, std::max<int64_t>(limit, 1));
  return stmt.All([](db::Row& r) {
    Notification n;
    n.run_id = r.Text();
    n.event_key = r.Text();
    n.kind = r.Text();
    n.body_json = r.Text();
    n.tries = r.Int();
    return n;
  });
}

// Without an error the thing is delivered. An error with `retry_after` leaves it undelivered and
// due later, while an error without one closes it: delivered_at is set and last_error keeps the
// reason.
Status VantryStore::RecordNotification(std::string_view consumer, const Notification& sent, std::string_view error,
                                       std::optional<std::chrono::seconds> retry_after) {
  TRY_ASSIGN(const Time now, db_.Now());
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin notification record transaction");
  const bool again = !error.empty() && retry_after;
  // A failure with a retry after 30 seconds sets next_try_at to now plus 30 and leaves
  // delivered_at NULL.
  const std::string next = FormatTime(again ? now.AddSeconds(retry_after->count()) : now);
  // The count is raised in SQL and not from `sent.tries`, so an outdated copy in the caller cannot
  // set it back.
  TRY(db_.Execute("UPDATE notify_outbox SET tries = tries + 1, last_error = ?, next_try_at = ?, delivered_at = ?"
                  " WHERE consumer = ? AND run_id = ? AND event_key = ?",
                  std::string(error), next, again ? std::nullopt : std::optional<std::string>(FormatTime(now)),
                  consumer, sent.run_id, sent.event_key),
      "record notification");
  TRY(tx.Commit(), "commit notification record transaction");
  return {};
}

// Also counts things whose retry is still in the future, which ListDueNotifications leaves out, so
// an empty due list does not mean this is 0.
Result<int64_t> VantryStore::CountUndelivered(std::string_view consumer, std::string_view run_id) {
  std::string sql = "SELECT count(*) FROM notify_outbox WHERE consumer = ? AND delivered_at IS NULL";
  if (!run_id.empty()) sql += " AND run_id = ?";
  TRY_ASSIGN(auto stmt, db_.Prepare(sql), "count undelivered notifications");
  stmt.Bind(1, consumer);
  if (!run_id.empty()) stmt.Bind(2, run_id);
  TRY_ASSIGN(auto n, stmt.One([](db::Row& r) { return r.Int(); }), "count undelivered notifications");
  return n.value_or(0);
}

}  // namespace store
