// Waiting for run events: poll the event log after a cursor, reconciling
// the run every cycle so that worker progress becomes task events. Cycles
// run every 200 ms and at once when another process writes to the database.
// A connection to a server that breaks is made again until the wait's own
// time-out (a reconcile is as right twice as once).
#include "store/vantry/wait.h"

#include <algorithm>
#include <set>

#include "base/poll.h"
#include "base/strings.h"
#include "store/database_poller.h"
#include "store/reconnect.h"
#include "store/sql_text.h"
#include "store/vantry/vantry_store.h"

namespace store {

namespace {

constexpr std::chrono::milliseconds kPollInterval{200};
constexpr std::chrono::milliseconds kBusyRetry{25};

const std::vector<std::string>& DefaultWaitEventTypes() {
  static const std::vector<std::string> types = {"task_ready", "task_blocked", "task_done", "task_failed"};
  return types;
}

}  // namespace

std::vector<std::string> NormalizeWaitEventTypes(const std::vector<std::string>& types) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& t : types) {
    std::string_view v = TrimSpace(t);
    if (v.empty() || !seen.emplace(v).second) continue;
    out.emplace_back(v);
  }
  if (out.empty()) return DefaultWaitEventTypes();
  return out;
}

Result<std::vector<RunEvent>> VantryStore::FindRunEventsAfter(std::string_view run_id, int64_t after_event_id,
                                                             const std::vector<std::string>& event_types,
                                                             int64_t limit) {
  auto fail = [&](const Error& e) { return Fail(Wrap("query run events after " + std::to_string(after_event_id), e)); };
  auto stmt = db_.Prepare("SELECT " + std::string(kRunEventColumns) +
                          " FROM events"
                          " WHERE run_id = ? AND event_id > ? AND event_type IN (" +
                          Placeholders(static_cast<int>(event_types.size())) + ") ORDER BY event_id ASC LIMIT ?");
  if (!stmt) return fail(stmt.error());
  int index = 0;
  stmt->Bind(++index, run_id);
  stmt->Bind(++index, after_event_id);
  for (const auto& type : event_types) stmt->Bind(++index, type);
  stmt->Bind(++index, std::max<int64_t>(limit, 1));
  auto events = stmt->All(ReadRunEvent);
  if (!events) return fail(events.error());
  return std::move(*events);
}

Result<VantryStore::WaitReconcile> VantryStore::ReconcileForWait(const Context& ctx, std::string_view run_id,
                                                                 PollWake wake, Poller& poller) {
  if (IsDeadlineExceeded(ctx)) return WaitReconcile::TimedOut;
  if (wake != PollWake::Timer) {
    auto needed = ReconcileWouldChange(run_id);
    if (!needed && IsDeadlineExceeded(ctx)) return WaitReconcile::TimedOut;
    if (!needed) return Fail(needed.error());
    if (!*needed) return WaitReconcile::Skipped;
  }
  auto reconciled = ReconcileRun(run_id);
  if (!reconciled) {
    if (reconciled.error().Is(ErrorKind::Busy))
      return WaitForNextPoll(ctx, kBusyRetry) ? WaitReconcile::Retry : WaitReconcile::TimedOut;
    if (IsDeadlineExceeded(ctx)) return WaitReconcile::TimedOut;
    return Fail(reconciled.error());
  }
  poller.Discard();
  return reconciled->updated_tasks.empty() ? WaitReconcile::Reconciled : WaitReconcile::Changed;
}

Result<int64_t> VantryStore::LatestRunEventId(std::string_view run_id) {
  TRY_ASSIGN(auto stmt, db_.Query("SELECT COALESCE(MAX(event_id), 0) FROM events WHERE run_id = ?", run_id),
             "query the run's latest event");
  TRY_ASSIGN(auto latest, stmt.One([](db::Row& r) { return r.Int(); }), "query the run's latest event");
  return latest.value_or(0);
}

Result<WaitResult> VantryStore::WaitForEvents(const Context& parent, const WaitInput& input) {
  if (IsBlank(input.run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  std::vector<std::string> types = NormalizeWaitEventTypes(input.event_types);
  TRY(GetRun(input.run_id));
  Context ctx = parent.Within(input.timeout);

  WaitResult timed_out;
  timed_out.next_event_id = input.after_event_id;
  auto woke = [](std::vector<RunEvent> events) {
    WaitResult r;
    r.woke = true;
    r.next_event_id = events.back().event_id;
    r.events = std::move(events);
    return r;
  };
  // Every step runs under the waiting context: once its deadline has passed,
  // the wait ends with the time-out result instead of reading or writing
  // again, and a read that fails after the deadline is a time-out too.
  auto find = [&]() -> Result<std::vector<RunEvent>> {
    auto found = FindRunEventsAfter(input.run_id, input.after_event_id, types, input.max_events);
    if (!found && IsDeadlineExceeded(ctx)) return std::vector<RunEvent>();
    return found;
  };

  // After a reconcile of our own, a fresh look for what it wrote.
  Poller poller = DatabasePoller(db_, kPollInterval);
  PollWake wake = PollWake::Timer;
  while (true) {
    auto step = [&]() -> Result<std::optional<WaitResult>> {
      if (IsDeadlineExceeded(ctx)) return timed_out;
      TRY_ASSIGN(auto found, find());
      if (!found.empty()) return woke(std::move(found));

      TRY_ASSIGN(auto reconciled, ReconcileForWait(ctx, input.run_id, wake, poller));
      if (reconciled == WaitReconcile::TimedOut) return timed_out;
      if (reconciled == WaitReconcile::Retry) return std::nullopt;
      if (reconciled != WaitReconcile::Skipped) {
        // What the reconcile itself wrote.
        if (IsDeadlineExceeded(ctx)) return timed_out;
        TRY_ASSIGN(found, find());
        if (!found.empty()) return woke(std::move(found));
      }
      auto next = poller.Wait(ctx);
      if (!next) return timed_out;
      wake = *next;
      return std::nullopt;
    };
    auto stepped = step();
    if (stepped && *stepped) return std::move(**stepped);
    if (stepped) continue;
    TRY_ASSIGN(const bool resumed, ResumeWaiting(db_, ctx, stepped.error(), poller, kPollInterval));
    if (!resumed) return timed_out;
    wake = PollWake::Timer;  // a full cycle: whatever happened while away is reconciled
  }
}

}  // namespace store
