#include "store/vantry/run_status.h"

#include "store/stored_json.h"

namespace store {

EventInput VantryEvent(std::string_view type, std::string_view run_id, std::string_view task_id,
                       std::string_view summary, std::string payload, const Time& now) {
  EventInput e;
  e.run_id = run_id;
  e.task_id = task_id;
  e.source = "vantry";
  e.event_type = type;
  e.summary = summary;
  e.payload_json = std::move(payload);
  e.created_at = now;
  return e;
}

namespace {

struct ReadinessChange {
  std::string task_id, title, wanted;
};

}  // namespace

std::string DependencyUnfinishedSql(std::string_view status) {
  // Appended, not added up: gcc 12 at -O3 warns of a bogus overlap in
  // literal + string chains.
  std::string sql = "(";
  sql.append(status);
  sql.append(
      " <> 'done' OR EXISTS (SELECT 1 FROM task_attempts da WHERE da.run_id = dt.run_id"
      " AND da.task_id = dt.task_id AND da.attempt_no = dt.latest_attempt_no"
      " AND COALESCE(da.branch_name, '') <> ''"
      " AND NOT EXISTS (SELECT 1 FROM attempt_landings al WHERE al.run_id = da.run_id"
      "  AND al.task_id = da.task_id AND al.attempt_no = da.attempt_no AND al.state = 'landed')))");
  return sql;
}

namespace {

// The condition under which a dependency, the task row "dt", holds its
// dependents back: it is not done, or it is done code work whose result has
// not landed (or that has no result to land), whether or not the run has a
// landing branch yet: its dependents start from the landed work.
const std::string kDependencyUnfinished = DependencyUnfinishedSql("dt.status");

// One query decides the wanted status of every planned or ready task of the
// run and returns only the tasks whose status must change, so an unchanged
// run costs a single read however many tasks it has. A dependency counts as
// unfinished while its task exists and is not "done" (or not landed, see
// above); an edge to a missing task is ignored.
Result<std::vector<ReadinessChange>> SelectReadinessChanges(db::Db& db, std::string_view run_id) {
  TRY_ASSIGN(auto query,
             db.Prepare("SELECT task_id, title, wanted FROM ("
                        " SELECT t.task_id, t.title, t.status, t.created_at,"
                        "  CASE WHEN EXISTS (SELECT 1 FROM task_dependencies d"
                        "   JOIN tasks dt ON dt.run_id = d.run_id AND dt.task_id = d.depends_on_task_id"
                        "   WHERE d.run_id = t.run_id AND d.task_id = t.task_id AND " +
                        std::string(kDependencyUnfinished) +
                        ")"
                        "  THEN 'planned' ELSE 'ready' END AS wanted"
                        " FROM tasks t WHERE t.run_id = ? AND t.status IN ('planned', 'ready')) AS candidates"
                        " WHERE wanted <> status ORDER BY created_at, task_id"),
             "query tasks for readiness refresh");
  query.BindAll(run_id);
  TRY_ASSIGN(auto changes, query.All([](db::Row& r) {
    ReadinessChange c;
    c.task_id = r.Text();
    c.title = r.Text();
    c.wanted = r.Text();
    return c;
  }),
             "iterate readiness refresh rows");
  return changes;
}

}  // namespace

Status RefreshReadyStates(db::Tx& tx, std::string_view run_id, const Time& now) {
  TRY_ASSIGN(auto changes, SelectReadinessChanges(tx, run_id));
  if (changes.empty()) return {};

  TRY_ASSIGN(auto update, tx.Prepare("UPDATE tasks SET status = ?, updated_at = ? WHERE run_id = ? AND task_id = ?"),
             "update task readiness");
  std::string at = FormatTime(now);
  for (const auto& c : changes) {
    update.Reset();
    update.BindAll(c.wanted, at, run_id, c.task_id);
    TRY(update.Run(), "update task readiness");
    if (c.wanted != "ready") continue;
    JsonMap payload;
    payload.Set("task_id", c.task_id);
    TRY(InsertEvent(tx, VantryEvent("task_ready", run_id, c.task_id, c.title.empty() ? c.task_id : c.title,
                                    payload.Marshal(), now)));
  }
  return {};
}

Result<bool> DependenciesSatisfied(db::Db& db, std::string_view run_id, std::string_view task_id) {
  TRY_ASSIGN(auto unfinished, UnfinishedDependencies(db, run_id, task_id));
  return unfinished.empty();
}

Result<std::vector<WaitedDependency>> UnfinishedDependencies(db::Db& db, std::string_view run_id,
                                                             std::string_view task_id) {
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT dt.task_id, CASE WHEN dt.status <> 'done' THEN dt.status"
                      "  WHEN COALESCE(da.result_commit, '') = '' THEN 'done, no result' ELSE 'done, not landed' END"
                      " FROM task_dependencies d"
                      " JOIN tasks dt ON dt.run_id = d.run_id AND dt.task_id = d.depends_on_task_id"
                      " LEFT JOIN task_attempts da ON da.run_id = dt.run_id AND da.task_id = dt.task_id"
                      "  AND da.attempt_no = dt.latest_attempt_no"
                      " WHERE d.run_id = ? AND d.task_id = ? AND " +
                          std::string(kDependencyUnfinished) +
                      " ORDER BY dt.created_at, dt.task_id",
                      run_id, task_id),
             "query dependency readiness");
  TRY_ASSIGN(auto unfinished, stmt.All([](db::Row& r) {
    WaitedDependency w;
    w.task_id = r.Text();
    w.status = r.Text();
    return w;
  }),
             "query dependency readiness");
  return unfinished;
}

Result<bool> ReadinessWouldChange(db::Db& db, std::string_view run_id) {
  TRY_ASSIGN(auto changes, SelectReadinessChanges(db, run_id));
  return !changes.empty();
}

Status RefreshRunStatus(db::Tx& tx, std::string_view run_id, const Time& now) {
  TRY(RefreshReadyStates(tx, run_id, now));
  return UpdateRunAggregateStatus(tx, run_id, now);
}

namespace {

// True when RefreshRunStatus would change a task or the run's status; a
// missing or cancelled run has nothing to refresh.
Result<bool> RunStatusStale(db::Db& db, std::string_view run_id) {
  TRY_ASSIGN(const bool readiness, ReadinessWouldChange(db, run_id));
  if (readiness) return true;
  TRY_ASSIGN(auto stmt, db.Query("SELECT status, cancelled_at IS NOT NULL FROM runs WHERE run_id = ?", run_id),
             "query run status");
  TRY_ASSIGN(auto stored, stmt.One([](db::Row& r) {
    std::string status = r.Text();
    return r.Int() != 0 ? std::string() : status;  // cancelled as a whole: nothing to refresh
  }),
             "query run status");
  if (!stored || stored->empty()) return false;
  TRY_ASSIGN(auto counts, CollectTaskCounts(db, run_id));
  return *stored != DeriveRunStatus(counts);
}

}  // namespace

Status RefreshRunStatusIfStale(db::Db& db, std::string_view run_id, const Time& now) {
  {
    TRY_ASSIGN(auto read, db::Tx::Begin(db, db::TxKind::Deferred), "begin run status check transaction");
    TRY_ASSIGN(const bool stale, RunStatusStale(db, run_id));
    TRY(read.Commit(), "commit run status check transaction");
    if (!stale) return {};
  }
  // Another process may have refreshed the run since the look above.
  TRY_ASSIGN(auto tx, db::Tx::Begin(db), "begin run status refresh transaction");
  TRY_ASSIGN(const bool stale, RunStatusStale(tx, run_id));
  if (stale) TRY(RefreshRunStatus(tx, run_id, now));
  TRY(tx.Commit(), "commit run status refresh transaction");
  return {};
}

Result<TaskCounts> CollectTaskCounts(db::Db& db, std::string_view run_id) {
  TRY_ASSIGN(auto stmt, db.Prepare("SELECT status, count(*) FROM tasks WHERE run_id = ? GROUP BY status"),
             "query task counts");
  stmt.BindAll(run_id);
  TaskCounts counts;
  TRY(stmt.ForEach([&](db::Row& r) {
    std::string status = r.Text();
    counts[std::move(status)] = r.Int();
  }),
      "iterate task counts");
  return counts;
}

std::string DeriveRunStatus(const TaskCounts& counts) {
  auto count = [&](const char* status) {
    auto it = counts.find(status);
    return it == counts.end() ? 0 : it->second;
  };
  int64_t total = 0;
  for (const auto& [status, n] : counts) total += n;
  if (total == 0) return "active";
  if (count("blocked") > 0) return "blocked";
  if (count("failed") > 0) return "failed";
  if (count("running") > 0 || count("dispatched") > 0) return "running";
  if (count("ready") > 0) return "ready";
  if (count("planned") > 0) return "planned";
  if (count("done") > 0) return "done";
  if (count("cancelled") == total) return "cancelled";
  return "active";
}

Status UpdateRunAggregateStatus(db::Tx& tx, std::string_view run_id, const Time& now) {
  TRY_ASSIGN(auto counts, CollectTaskCounts(tx, run_id));
  // A run cancelled as a whole is finished for good. Its tasks may still
  // follow their threads (one done before the cancel reads "done" again),
  // but a leader that waits for the run must not see it come back as "done"
  // or "ready". A run that reads "cancelled" only because its tasks were
  // cancelled one by one follows them like any other.
  TRY(tx.Execute("UPDATE runs SET status = ?, updated_at = ? WHERE run_id = ? AND cancelled_at IS NULL",
                 DeriveRunStatus(counts), FormatTime(now), run_id),
      "update run aggregate status");
  return {};
}

}  // namespace store
