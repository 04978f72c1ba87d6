/*
 * Turns path globs into the stored write scope of a task, and answers from the stored scopes
 * whether one task has to wait for another. Globs pass through NormalizePathGlobs before
 * RecordTaskPaths, which compares them as plain text and appends the new ones by position. A run's
 * default paths are kept as one newline-separated text and read back into a list. ScopeHolds works
 * on an in-memory snapshot: Load fills it from the database, HoldOn compares globs, and Take must
 * follow a dispatch for later HoldOn calls to count it. WidenTaskScope ties these steps together
 * in one transaction for a worker whose attempt is still open.
 */
#include "store/vantry/scopes.h"

#include <algorithm>

#include "base/strings.h"
#include "store/vocabulary.h"
#include "store/records.h"
#include "store/stored_json.h"
#include "store/vantry/path_scope.h"
#include "store/vantry/records.h"
#include "store/vantry/run_status.h"
#include "store/vantry/vantry_store.h"

namespace store {

// Duplicates are looked for after normalising, so two spellings with the same normal form leave
// one entry, at the place of the first. One glob that fails to normalise fails the whole list.
Result<std::vector<std::string>> NormalizePathGlobs(const std::vector<std::string>& globs) {
  std::vector<std::string> out;
  for (const auto& g : globs) {
    TRY_ASSIGN(auto normal, NormalizePathGlob(g));
    if (std::find(out.begin(), out.end(), normal) == out.end()) out.push_back(std::move(normal));
  }
  return out;
}

// Matching is by exact text, so callers pass globs that are already normalised.
Result<std::vector<std::string>> RecordTaskPaths(db::Tx& tx, std::string_view run_id, std::string_view task_id,
                                                 const std::vector<std::string>& globs, std::string_view added_by,
                                                 const Time& now) {
  TRY_ASSIGN(auto have, ReadTaskPaths(tx, run_id, task_id));
  std::vector<std::string> added;
  TRY_ASSIGN(auto insert,
             tx.Prepare("INSERT INTO task_paths (run_id, task_id, glob, position, added_by, created_at)"
                        " VALUES (?, ?, ?, ?, ?, ?)"),
             "insert task path");
  for (const auto& g : globs) {
    if (std::find(have.begin(), have.end(), g) != have.end()) continue;
    insert.Reset();
    // The list's size is the next free position, because positions start at 0 and have grows with
    // each insert. A task with two globs gets its next new ones at 2 and 3, which keeps ORDER BY
    // position equal to the order given.
    insert.BindAll(run_id, task_id, g, static_cast<int64_t>(have.size()), added_by, FormatTime(now));
    TRY(insert.Run(), "insert task path");
    // Adding to have also makes a repeat later in the same call be skipped.
    have.push_back(g);
    added.push_back(g);
  }
  return added;
}

// A plain insert that does not update settings already there; CreateRun calls it once, for a run
// it has just inserted. The newline is the separator, so a glob containing one would read back as
// two.
Status RecordRunScopeSettings(db::Tx& tx, std::string_view run_id, const RunScopeSettings& settings) {
  std::string lines;
  for (const auto& g : settings.default_paths) lines += (lines.empty() ? "" : "\n") + g;
  TRY(tx.Execute("INSERT INTO run_scopes (run_id, default_paths, enforcement) VALUES (?, ?, ?)", run_id, lines,
                 settings.enforcement),
      "insert run scope settings");
  return {};
}

Result<RunScopeSettings> ReadRunScopeSettings(db::Db& db, std::string_view run_id) {
  TRY_ASSIGN(auto stmt, db.Query("SELECT default_paths, enforcement FROM run_scopes WHERE run_id = ?", run_id),
             "query run scope settings");
  TRY_ASSIGN(auto row, stmt.One([](db::Row& r) {
    RunScopeSettings s;
    const std::string lines = r.Text();
    s.enforcement = r.Text();
    size_t start = 0;
    // For "a\nb" the first pass takes "a" and moves start to 2, the second finds no newline, takes
    // "b" and moves start to 4, past the size of 3. An empty text never enters the loop and gives
    // no paths.
    while (start < lines.size()) {
      size_t end = lines.find('\n', start);
      if (end == std::string::npos) end = lines.size();
      if (end > start) s.default_paths.push_back(lines.substr(start, end - start));
      start = end + 1;
    }
    return s;
  }),
             "query run scope settings");
  return row ? *row : RunScopeSettings{};
}

Result<std::vector<std::string>> ReadTaskPaths(db::Db& db, std::string_view run_id, std::string_view task_id) {
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT glob FROM task_paths WHERE run_id = ? AND task_id = ? ORDER BY position", run_id, task_id),
             "query task paths");
  TRY_ASSIGN(auto globs, stmt.All([](db::Row& r) { return r.Text(); }), "query task paths");
  return globs;
}

// A task without globs has no entry at all, rather than an empty list.
Result<std::map<std::string, std::vector<std::string>>> ReadRunTaskPaths(db::Db& db, std::string_view run_id) {
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT task_id, glob FROM task_paths WHERE run_id = ? ORDER BY task_id, position", run_id),
             "query task paths");
  std::map<std::string, std::vector<std::string>> out;
  TRY(stmt.ForEach([&](db::Row& r) {
    std::string task = r.Text();
    out[std::move(task)].push_back(r.Text());
  }),
      "query task paths");
  return out;
}

std::string ScopeHoldText(const ScopeHold& hold) {
  const std::string both = hold.glob == hold.by_glob ? "both change " + hold.glob
                                                     : hold.glob + " overlaps " + hold.by + "'s " + hold.by_glob;
  return "waits for: " + hold.by + " to land (" + both + ")";
}

// An empty status text means not at work. The left join keeps tasks that have no attempt yet, and
// a done task whose latest attempt has no result commit counts as not at work, since it has
// nothing to land.
Result<ScopeHolds> ScopeHolds::Load(db::Db& db, std::string_view run_id) {
  // One row per glob of each scoped task, with whether the task is at work:
  // an open attempt, or a result that has not landed yet.
  TRY_ASSIGN(auto stmt,
             db.Query("SELECT p.task_id, p.glob,"
                      " CASE WHEN t.status IN ('dispatched', 'running', 'blocked') THEN t.status"
                      "  WHEN t.status = 'done' AND COALESCE(a.result_commit, '') <> '' AND NOT EXISTS ("
                      "   SELECT 1 FROM attempt_landings al WHERE al.run_id = a.run_id AND al.task_id = a.task_id"
                      "    AND al.attempt_no = a.attempt_no AND al.state = 'landed') THEN 'done, not landed'"
                      "  ELSE '' END"
                      " FROM task_paths p"
                      " JOIN tasks t ON t.run_id = p.run_id AND t.task_id = p.task_id"
                      " LEFT JOIN task_attempts a ON a.run_id = t.run_id AND a.task_id = t.task_id"
                      "  AND a.attempt_no = t.latest_attempt_no"
                      " WHERE p.run_id = ? ORDER BY p.task_id, p.position",
                      run_id),
             "query task scopes");
  ScopeHolds holds;
  TRY(stmt.ForEach([&](db::Row& r) {
    std::string task = r.Text();
    std::string glob = r.Text();
    std::string at_work = r.Text();
    // The status repeats on each glob row of a task, so only the first row enters it into order_.
    // Loaded tasks therefore stand in task id order.
    if (!at_work.empty() && !holds.at_work_.contains(task)) {
      holds.at_work_[task] = at_work;
      holds.order_.push_back(task);
    }
    holds.paths_[task].push_back(std::move(glob));
  }),
      "query task scopes");
  return holds;
}

// A task without a scope is never held, and holds nobody, as it is absent from paths_. Otherwise
// the first overlapping task in order_ is reported, even if several overlap.
std::optional<ScopeHold> ScopeHolds::HoldOn(std::string_view task_id) const {
  auto mine = paths_.find(task_id);
  if (mine == paths_.end()) return std::nullopt;
  for (const auto& other : order_) {
    if (other == task_id) continue;
    auto theirs = paths_.find(other);
    // Both lookups of other succeed without a check: Load and Take put a task into order_ only
    // together with at_work_, and only if it has globs in paths_.
    if (auto hit = FindScopeOverlap(mine->second, theirs->second)) {
      return ScopeHold{std::string(task_id), other, at_work_.find(other)->second, hit->left, hit->right};
    }
  }
  return std::nullopt;
}

void ScopeHolds::Take(std::string_view task_id) {
  if (!paths_.contains(task_id) || at_work_.contains(task_id)) return;
  at_work_[std::string(task_id)] = "dispatched";
  order_.emplace_back(task_id);
}

Result<WidenedScope> VantryStore::WidenTaskScope(const WidenScopeInput& input) {
  if (IsBlank(input.thread_id)) return Fail(KindError(ErrorKind::InvalidInput, "thread id is required"));
  if (IsBlank(input.agent)) return Fail(KindError(ErrorKind::InvalidInput, "agent is required"));
  if (input.globs.empty()) return Fail(KindError(ErrorKind::InvalidInput, "--add GLOB is required"));
  TRY_ASSIGN(auto globs, NormalizePathGlobs(input.globs));
  TRY_ASSIGN(const Time now, db_.Now());

  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin widen scope transaction");
  TRY_ASSIGN(auto thread, SelectThread(db_, input.thread_id));
  TRY_ASSIGN(auto stmt,
             db_.Query("SELECT " + std::string(kAttemptColumns) + " FROM task_attempts WHERE thread_id = ?",
                       thread.thread_id),
             "query the thread's attempt");
  TRY_ASSIGN(auto attempt, stmt.One(ReadAttempt), "query the thread's attempt");
  if (!attempt) {
    return Fail(KindError(ErrorKind::InvalidState, "thread " + thread.thread_id + " is no task's attempt: it has no scope"));
  }
  // Only the worker of the attempt, while it is open, changes what it may touch.
  if (thread.assigned_to != input.agent) {
    return Fail(KindError(ErrorKind::InvalidState, "thread " + thread.thread_id + " is assigned to " +
                                                       thread.assigned_to + ", not " + input.agent +
                                                       "; only its worker widens its scope"));
  }
  if (IsTerminalStatus(thread.status)) {
    return Fail(KindError(ErrorKind::InvalidState, "thread " + thread.thread_id + " is already " + thread.status +
                                                       "; a finished attempt's scope stays as it was"));
  }
  TRY_ASSIGN(auto have, ReadTaskPaths(db_, attempt->run_id, attempt->task_id));
  // No globs means no limit, so adding the first one here would narrow the task from every file to
  // that glob.
  if (have.empty()) {
    return Fail(KindError(ErrorKind::InvalidState, "task " + attempt->task_id +
                                                       " has no write scope: it may change any file already"));
  }
  WidenedScope out;
  TRY_ASSIGN(out.added, RecordTaskPaths(tx, attempt->run_id, attempt->task_id, globs, input.agent, now));
  // Read before the commit, so paths lists the earlier globs followed by those just added.
  TRY_ASSIGN(out.paths, ReadTaskPaths(db_, attempt->run_id, attempt->task_id));
  // If the task had all the globs already, the call still succeeds, with added empty and no event
  // written.
  if (!out.added.empty()) {
    JsonMap payload;
    payload.Set("agent_id", input.agent).Set("thread_id", thread.thread_id);
    payload.SetStrings("added", out.added).SetStrings("paths", out.paths);
    // The message names the first new glob and counts the rest: three new globs read as the first
    // "and 2 more". The payload carries them all.
    auto event = VantryEvent("task_scope_widened", attempt->run_id, attempt->task_id,
                             input.agent + " widened the scope: " + out.added.front() +
                                 (out.added.size() > 1 ? " and " + std::to_string(out.added.size() - 1) + " more" : ""),
                             payload.Marshal(), now);
    event.thread_id = thread.thread_id;
    TRY(InsertEvent(tx, event));
  }
  TRY(tx.Commit(), "commit widen scope transaction");
  // Moved out last, because the steps above still read the run and task ids from it.
  out.attempt = std::move(*attempt);
  return out;
}

}  // namespace store
