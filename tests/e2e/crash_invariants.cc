/*
 * Looks for contradictions in a stored run and reports them as text. The rules are mostly SQL
 * queries that select offending rows, so an empty result means the rule holds. CheckInvariants
 * runs the queries and adds tests that SQL alone can't express, such as whether a worktree is on
 * disk. It collects a Violation for each broken rule rather than stopping at the first, and
 * Describe turns that list into readable lines. Sortable, kLive and kStateChanges are SQL
 * fragments pasted into the queries, so a change to one alters every rule built on it.
 */
#include "crash_invariants.h"

#include "fixtures.h"
#include "engine.h"
#include "harness.h"

namespace e2e {
namespace {

// A stored time as text that sorts in time order: the stored form drops
// trailing zeros of the fraction, so the fraction is padded to nine digits.
std::string Sortable(const std::string& x) {
  // Characters 1 to 19 are the date and time to the second, and the fraction starts at 21, after
  // the dot. '2024-01-02T03:04:05.12Z' gives '2024-01-02T03:04:05120000000'. With no fraction, the
  // Z sits at position 20, substr from 21 is empty, and the nine digits are all zeros. Compared
  // raw, '05Z' would sort after '05.5Z', because 'Z' is greater than '.'.
  return "(substr(" + x + ", 1, 19) || substr(rtrim(substr(" + x + ", 21), 'Z') || '000000000', 1, 9))";
}

// %f yields seconds with three decimals, so a fraction of .250 becomes 250000000 and compares
// digit for digit with a stored time.
const std::string kNow = Sortable("strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
// Built from kNow, so it must stay below it: globals in one file are initialised in order of
// definition. The comparison is strict, so a lease expiring exactly now is no longer live, and a
// null expires_at doesn't count as live either.
const std::string kLive = "l.released_at IS NULL AND " + Sortable("l.expires_at") + " > " + kNow;

// The thread events whose message moves the thread to a status, with the
// status and the kind of message that goes with it. Replies, renewals and
// answers write messages too but leave the status as it was.
const std::string kStateChanges =
    "SELECT e.event_id, e.thread_id, e.message_id, m.kind, m.thread_id AS message_thread,"
    " CASE e.event_type WHEN 'thread_created' THEN 'pending' WHEN 'thread_claimed' THEN 'claimed'"
    "  WHEN 'thread_in_progress' THEN 'in_progress' WHEN 'thread_blocked' THEN 'blocked'"
    "  WHEN 'thread_done' THEN 'done' WHEN 'thread_failed' THEN 'failed' WHEN 'thread_cancelled' THEN 'cancelled'"
    " END AS status,"
    " CASE e.event_type WHEN 'thread_claimed' THEN 'event' WHEN 'thread_in_progress' THEN 'progress'"
    "  WHEN 'thread_blocked' THEN 'question' WHEN 'thread_done' THEN 'result' WHEN 'thread_failed' THEN 'result'"
    "  WHEN 'thread_cancelled' THEN 'control' END AS expected_kind"
    " FROM events e LEFT JOIN messages m ON m.message_id = e.message_id"
    " WHERE e.source = 'inbox' AND e.event_type IN ('thread_created', 'thread_claimed', 'thread_in_progress',"
    "  'thread_blocked', 'thread_done', 'thread_failed', 'thread_cancelled')";

// The invariant text is the heading in the report, and the columns picked by sql are the evidence
// printed under it, so select what helps to find the bad row.
struct Check {
  const char* invariant;
  std::string sql;  // returns the offending rows
};

// The left joins keep rows whose partner is missing, and IS DISTINCT FROM treats null as an
// ordinary value. With a plain <>, a null would make the condition null and the offending row
// would drop out. An event without a message therefore has a null message_thread and is reported,
// while 'thread_created' has a null expected_kind and accepts any kind. "Last" means the highest
// event_id within a thread.
const std::vector<Check>& Checks() {
  // Built on the first call, which must come after kLive and kStateChanges are initialised. The
  // attempt-number rule compares count with max: attempts 1 and 3 give count 2 and max 3, so the
  // gap is reported. A task without attempts has a null max and passes only if its
  // latest_attempt_no is null too.
  static const std::vector<Check> checks = {
      {"a live lease is held on a claimed, open thread",
       "SELECT l.thread_id, l.agent_id, l.expires_at, coalesce(th.status, '<no thread>') FROM leases l"
       " LEFT JOIN threads th ON th.thread_id = l.thread_id WHERE " +
           kLive + " AND coalesce(th.status, '') NOT IN ('claimed', 'in_progress', 'blocked')"},
      {"a state-changing message belongs to its thread and has the kind of its status",
       "SELECT event_id, thread_id, message_id, kind, status FROM (" + kStateChanges +
           ") AS changes WHERE message_thread IS DISTINCT FROM thread_id"
           " OR (expected_kind IS NOT NULL AND kind IS DISTINCT FROM expected_kind)"},
      {"thread status agrees with its last state-changing message",
       "SELECT th.thread_id, th.status, last.status AS by_messages, last.message_id FROM threads th"
       " LEFT JOIN (SELECT thread_id, status, message_id FROM (SELECT thread_id, status, message_id,"
       "  row_number() OVER (PARTITION BY thread_id ORDER BY event_id DESC) AS newest FROM (" +
           kStateChanges +
           ") AS changes) AS ranked WHERE newest = 1) last ON last.thread_id = th.thread_id"
           " WHERE last.status IS DISTINCT FROM th.status"},
      {"a thread's latest message is the last one written into it",
       "SELECT th.thread_id, th.latest_message_id, last.message_id FROM threads th"
       " LEFT JOIN (SELECT thread_id, message_id FROM (SELECT thread_id, message_id,"
       "  row_number() OVER (PARTITION BY thread_id ORDER BY event_id DESC) AS newest FROM events"
       "  WHERE source = 'inbox' AND message_id IS NOT NULL) AS ranked WHERE newest = 1) last"
       " ON last.thread_id = th.thread_id WHERE last.message_id IS DISTINCT FROM th.latest_message_id"},
      {"every message was written with its thread event",
       "SELECT m.message_id, m.thread_id, m.kind FROM messages m WHERE NOT EXISTS"
       " (SELECT 1 FROM events e WHERE e.source = 'inbox' AND e.message_id = m.message_id)"},
      {"every attempt points to an existing thread of its task",
       "SELECT a.run_id, a.task_id, a.attempt_no, a.thread_id, coalesce(th.task_id, '<no thread>')"
       " FROM task_attempts a LEFT JOIN threads th ON th.thread_id = a.thread_id"
       " WHERE th.thread_id IS NULL OR th.run_id <> a.run_id OR th.task_id <> a.task_id"},
      {"a task's latest attempt number is its highest, counted from 1 without gaps",
       "SELECT t.run_id, t.task_id, t.latest_attempt_no, max(a.attempt_no), count(a.attempt_no) FROM tasks t"
       " LEFT JOIN task_attempts a ON a.run_id = t.run_id AND a.task_id = t.task_id GROUP BY t.run_id, t.task_id"
       " HAVING t.latest_attempt_no IS DISTINCT FROM max(a.attempt_no)"
       " OR count(a.attempt_no) <> coalesce(max(a.attempt_no), 0)"},
      {"no attempt or thread of a task that does not exist",
       "SELECT 'attempt', a.run_id, a.task_id, CAST(a.attempt_no AS TEXT) FROM task_attempts a WHERE NOT EXISTS"
       " (SELECT 1 FROM tasks t WHERE t.run_id = a.run_id AND t.task_id = a.task_id)"
       " UNION ALL SELECT 'thread', th.run_id, th.task_id, th.thread_id FROM threads th WHERE th.task_id <> '' AND"
       " NOT EXISTS (SELECT 1 FROM tasks t WHERE t.run_id = th.run_id AND t.task_id = th.task_id)"},
      {"no event refers to a missing task or thread",
       "SELECT e.event_id, e.event_type, e.run_id, e.task_id, e.thread_id FROM events e"
       " WHERE (e.task_id <> '' AND NOT EXISTS (SELECT 1 FROM tasks t WHERE t.run_id = e.run_id AND"
       "  t.task_id = e.task_id))"
       " OR (coalesce(e.thread_id, '') <> '' AND NOT EXISTS (SELECT 1 FROM threads th WHERE th.thread_id = "
       "e.thread_id))"},
      {"a task's only open thread is its latest attempt's",
       "SELECT th.run_id, th.task_id, th.thread_id, th.status, t.latest_attempt_no FROM threads th"
       " JOIN tasks t ON t.run_id = th.run_id AND t.task_id = th.task_id"
       " WHERE th.status NOT IN ('done', 'failed', 'cancelled') AND NOT EXISTS (SELECT 1 FROM task_attempts a"
       "  WHERE a.run_id = t.run_id AND a.task_id = t.task_id AND a.attempt_no = t.latest_attempt_no"
       "  AND a.thread_id = th.thread_id)"},
      {"a landed attempt had a result and records the merge that landed it",
       "SELECT l.run_id, l.task_id, l.attempt_no, l.state FROM attempt_landings l LEFT JOIN task_attempts a"
       " ON a.run_id = l.run_id AND a.task_id = l.task_id AND a.attempt_no = l.attempt_no"
       " WHERE coalesce(a.result_commit, '') = '' OR (l.state = 'landed' AND coalesce(l.landed_commit, '') = '')"},
  };
  return checks;
}

}  // namespace

// Returns an empty list when every rule holds. The queries run one after another with no
// transaction around them here, so writes made meanwhile could show up as false violations.
std::vector<Violation> CheckInvariants(const std::string& db_path) {
  std::vector<Violation> found;
  auto integrity = Query(db_path, "PRAGMA integrity_check");
  // A sound database answers with exactly one row holding "ok". Anything else, including no rows
  // at all, is reported with whatever came back.
  if (integrity.size() != 1 || integrity[0] != std::vector<std::string>{"ok"})
    found.push_back({"PRAGMA integrity_check is ok", integrity});
  for (const auto& check : Checks()) {
    auto rows = Query(db_path, check.sql);
    if (!rows.empty()) found.push_back({check.invariant, std::move(rows)});
  }
  // A server refuses every write that would break a foreign key; SQLite
  // checks them only when asked.
  if (!OnPostgres()) {
    auto rows = Query(db_path, "PRAGMA foreign_key_check");
    if (!rows.empty()) found.push_back({"foreign keys hold", std::move(rows)});
  }
  // A worktree that its attempt may still be working in must be there.
  Violation missing{"a created or active worktree of an unfinished attempt exists on disk", {}};
  // Attempts with an empty or null path are left out, as there is nothing to look for on disk.
  for (auto& row : Query(db_path,
                         "SELECT worktree_path, run_id, task_id, attempt_no, status, workspace_status"
                         " FROM task_attempts WHERE workspace_status IN ('created', 'active')"
                         " AND status NOT IN ('done', 'failed', 'cancelled') AND coalesce(worktree_path, '') <> ''")) {
    // row[0] is worktree_path, so that column must stay first in the SELECT. The other columns
    // only identify the attempt in the report.
    if (!Exists(row[0])) missing.rows.push_back(std::move(row));
  }
  // All missing worktrees share one entry, added only if it has rows, since any entry in the
  // result counts as a broken rule.
  if (!missing.rows.empty()) found.push_back(std::move(missing));
  return found;
}

// Gives an empty string for an empty list.
std::string Describe(const std::vector<Violation>& violations) {
  std::string out;
  for (const auto& v : violations) {
    out += "violated: " + v.invariant + "\n";
    for (const auto& row : v.rows) {
      // Three spaces here plus the one before each column indent a row by four: the row {"a", "b"}
      // prints as "    a b". Values aren't quoted, so an empty column shows only as an extra
      // space.
      out += "   ";
      for (const auto& col : row) out += " " + col;
      out += "\n";
    }
  }
  return out;
}

}  // namespace e2e
