// What waits for a person. Four reads (questions, failures, land failures,
// stalls), each one statement over the run or every run, merged oldest
// first.
#include "store/vantry/needs_you.h"

#include <algorithm>

#include "store/records.h"
#include "store/vantry/landing.h"
#include "store/vantry/records.h"
#include "store/vantry/stalled.h"
#include "store/vantry/vantry_store.h"

namespace store {
namespace {

// How much of a message body or a check's output an entry carries.
constexpr size_t kDetailLines = 12;
// LastLines applies this cap to whatever it returns, so a question's one-line text obeys it as
// well as an entry's detail.
constexpr size_t kDetailBytes = 4096;

// Starts with AND, so the statement must already have a WHERE. Its "?" has to be the statement's
// only placeholder, since BindRun binds index 1.
std::string RunFilter(std::string_view run_id) { return run_id.empty() ? "" : " AND t.run_id = ?"; }

// Skips the bind on the same test by which RunFilter leaves out the placeholder; the two
// conditions must change together.
void BindRun(db::Stmt& stmt, std::string_view run_id) {
  if (!run_id.empty()) stmt.Bind(1, run_id);
}

// Attempt 2 of task t1 in run r1 that failed gives "failed:r1:t1:2", and a question adds its
// message id at the end. The notifier compares these strings with the keys in its outbox, so a
// change of format makes things it has already told look new.
std::string KeyOf(std::string_view kind, const Task& t, int64_t attempt_no, std::string_view extra = "") {
  std::string key = std::string(kind) + ":" + t.run_id + ":" + t.task_id + ":" + std::to_string(attempt_no);
  if (!extra.empty()) key += ":" + std::string(extra);
  return key;
}

// Fills what the kinds share. The caller still has to set key, since and text, and detail where
// there is one.
NeedsYouEntry EntryFor(std::string_view kind, const Task& t, const TaskAttempt& a) {
  NeedsYouEntry e;
  e.kind = kind;
  e.run_id = t.run_id;
  e.task_id = t.task_id;
  e.title = t.title;
  e.attempt_no = a.attempt_no;
  e.thread_id = a.thread_id;
  e.who = a.assigned_to;
  return e;
}

// Blocked tasks whose newest question has no answer after it.
Status AddQuestions(db::Db& db, std::string_view run_id, std::vector<NeedsYouEntry>& out) {
  // The readers below take columns in the order selected: task, attempt, message. The inner join
  // on messages drops a blocked task that has no question in its latest attempt's thread. An
  // answer stamped at the same moment as the question counts as coming after it.
  TRY_ASSIGN(auto stmt,
             db.Prepare("SELECT " + Qualify("t", kTaskColumns) + ", " + Qualify("a", kAttemptColumns) + ", " +
                        Qualify("m", kMessageColumns) + " FROM tasks t" + LatestAttemptJoin(JoinKind::Inner) +
                        " JOIN messages m ON m.message_id = (SELECT q.message_id FROM messages q"
                        "  WHERE q.thread_id = a.thread_id AND q.kind = 'question' ORDER BY q.created_at DESC LIMIT 1)"
                        " WHERE t.status = 'blocked'" + RunFilter(run_id) +
                        "  AND NOT EXISTS (SELECT 1 FROM messages n WHERE n.thread_id = a.thread_id"
                        "   AND n.kind = 'answer' AND n.created_at >= m.created_at)"),
             "query open questions");
  BindRun(stmt, run_id);
  return stmt.ForEach([&](db::Row& r) {
    Task t = ReadTask(r);
    TaskAttempt a = ReadAttempt(r);
    Message m = ReadMessage(r);
    NeedsYouEntry e = EntryFor(kNeedsQuestion, t, a);
    // With the message id in the key, a second question within the same attempt is a new entry
    // rather than the first one again.
    e.key = KeyOf(kNeedsQuestion, t, a.attempt_no, m.message_id);
    e.since = m.created_at;
    e.text = m.summary.empty() ? std::string(LastLines(m.body, 1)) : m.summary;
    // Replaces the attempt's assignee set by EntryFor: the one who asks is the message's sender.
    e.who = m.from_agent;
    // A body that the text already shows in full is not repeated as detail.
    if (m.body != e.text) e.detail = LastLines(m.body, kDetailLines);
    out.push_back(std::move(e));
  });
}

// Failed tasks with the result message their worker failed with, if any.
Status AddFailures(db::Db& db, std::string_view run_id, std::vector<NeedsYouEntry>& out) {
  // The LEFT JOIN keeps a failed task whose thread has no result or control message; it is still
  // listed, only without a reason.
  TRY_ASSIGN(auto stmt,
             db.Prepare("SELECT " + Qualify("t", kTaskColumns) + ", " + Qualify("a", kAttemptColumns) + ", " +
                        Qualify("m", kMessageColumns) + " FROM tasks t" + LatestAttemptJoin(JoinKind::Inner) +
                        " LEFT JOIN messages m ON m.message_id = (SELECT q.message_id FROM messages q"
                        "  WHERE q.thread_id = a.thread_id AND q.kind IN ('result', 'control')"
                        "  ORDER BY q.created_at DESC LIMIT 1)"
                        " WHERE t.status = 'failed'" + RunFilter(run_id)),
             "query failed tasks");
  BindRun(stmt, run_id);
  return stmt.ForEach([&](db::Row& r) {
    Task t = ReadTask(r);
    TaskAttempt a = ReadAttempt(r);
    // Has to be asked before ReadMessage consumes the columns: a NULL in the first message column
    // means the LEFT JOIN found nothing.
    const bool has_message = !r.NextIsNull();
    Message m = ReadMessage(r);
    NeedsYouEntry e = EntryFor(kNeedsFailed, t, a);
    e.key = KeyOf(kNeedsFailed, t, a.attempt_no);
    // The task's own time is used because the message may be missing.
    e.since = t.updated_at;
    // The attempt is named: a retried task that fails again is a new failure.
    e.text = "attempt " + std::to_string(a.attempt_no) + " failed";
    // Attempt 2 with the summary "tests fail" reads "attempt 2 failed: tests fail"; with no
    // message, or an empty summary, it reads "attempt 2 failed without a reason".
    if (has_message && !m.summary.empty()) {
      e.text += ": " + m.summary;
    } else {
      e.text += " without a reason";
    }
    if (has_message) e.detail = LastLines(m.body, kDetailLines);
    out.push_back(std::move(e));
  });
}

// Latest attempts whose result a land could not merge or check.
Status AddLandFailures(db::Db& db, std::string_view run_id, std::vector<NeedsYouEntry>& out) {
  // The landing's state decides here, not the task's status. Because the join is on the latest
  // attempt's number, a conflict of attempt 1 drops out of the list once attempt 2 exists.
  TRY_ASSIGN(auto stmt,
             db.Prepare("SELECT " + Qualify("t", kTaskColumns) + ", " + Qualify("a", kAttemptColumns) +
                        ", l.state, l.detail, l.updated_at FROM tasks t" + LatestAttemptJoin(JoinKind::Inner) +
                        " JOIN attempt_landings l ON l.run_id = a.run_id AND l.task_id = a.task_id"
                        "  AND l.attempt_no = a.attempt_no"
                        " WHERE l.state IN ('conflict', 'check_failed')" + RunFilter(run_id)),
             "query land failures");
  BindRun(stmt, run_id);
  return stmt.ForEach([&](db::Row& r) {
    Task t = ReadTask(r);
    TaskAttempt a = ReadAttempt(r);
    NeedsYouEntry e = EntryFor(kNeedsLandFailed, t, a);
    // The next three reads follow the SELECT's order: state, detail, updated_at. Swapping them
    // would put one column's value into another's field.
    e.land_reason = r.Text();
    e.detail = LastLines(r.Text(), kDetailLines);
    e.since = r.Timestamp();
    // The state is not part of the key, so a conflict and a failed check of the same attempt share
    // one key.
    e.key = KeyOf(kNeedsLandFailed, t, a.attempt_no);
    e.text = e.land_reason == kLandConflict ? "the result conflicts with the landing branch"
                                            : "the land's check failed on the result";
    out.push_back(std::move(e));
  });
}

// "lease expired at <time>" -> "lease expired": the entry carries the time.
std::string WithoutTime(std::string_view reason) {
  // " since " is tried before " at ", and the cut falls at the first match. A reason with neither
  // word is returned whole.
  for (std::string_view cut : {" since ", " at "})
    if (size_t at = reason.find(cut); at != std::string_view::npos) return std::string(reason.substr(0, at));
  return std::string(reason);
}

}  // namespace

std::string LastLines(std::string_view text, size_t lines) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  // Walks back from the end and stops just behind the newline that precedes the wanted lines. For
  // "a\nb\nc" and 2 lines, the second newline met is at index 1, so start is 2 and "b\nc" remains.
  // Text with fewer lines runs down to start 0 and is kept whole.
  size_t start = text.size();
  for (size_t seen = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++seen == lines) break;
  }
  text = text.substr(start);
  // A line can be as long as a message body: the tail keeps its last bytes,
  // cut where a character starts.
  if (text.size() > kDetailBytes) {
    // If the cut lands after the first byte of a three-byte character, its other two bytes go as
    // well and 4094 remain.
    text = text.substr(text.size() - kDetailBytes);
    while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) text.remove_prefix(1);
  }
  return std::string(text);
}

// The newest message among questions and answers is picked first, and only then must it be an
// answer. A thread of question, answer, question therefore gives no entry. Unlike the reads above,
// an empty `run_id` does not widen this one to every run.
Result<std::map<std::string, GivenAnswer>> SelectGivenAnswers(db::Db& db, std::string_view run_id) {
  TRY_ASSIGN(auto stmt,
             db.Prepare("SELECT t.task_id, n.from_agent, n.summary, n.created_at FROM tasks t" +
                        LatestAttemptJoin(JoinKind::Inner) +
                        " JOIN messages n ON n.message_id = (SELECT q.message_id FROM messages q"
                        "  WHERE q.thread_id = a.thread_id AND q.kind IN ('question', 'answer')"
                        "  ORDER BY q.created_at DESC, q.kind DESC LIMIT 1)"
                        " WHERE t.run_id = ? AND t.status = 'blocked' AND n.kind = 'answer'"),
             "query given answers");
  stmt.BindAll(run_id);
  std::map<std::string, GivenAnswer> out;
  TRY(stmt.ForEach([&](db::Row& r) {
    std::string task = r.Text();
    GivenAnswer a;
    a.from_agent = r.Text();
    a.summary = r.Text();
    a.at = r.Timestamp();
    out[std::move(task)] = std::move(a);
  }),
      "iterate given answers");
  return out;
}

// Opens no transaction itself: the caller holds one so that the four reads see the same state, and
// a task that changes status between them is neither missed nor listed twice.
Result<std::vector<NeedsYouEntry>> SelectNeedsYou(db::Db& db, std::string_view run_id, const Time& now) {
  std::vector<NeedsYouEntry> out;
  TRY(AddQuestions(db, run_id, out));
  TRY(AddFailures(db, run_id, out));
  TRY(AddLandFailures(db, run_id, out));
  TRY_ASSIGN(auto stalled, SelectStalledTasks(db, run_id, "", kDefaultStalledAfter, now));
  for (const auto& s : stalled) {
    NeedsYouEntry e = EntryFor(kNeedsStalled, s.task, s.attempt);
    // Neither the reason nor the time is in the key, so one attempt has one stall key however
    // often it is read.
    e.key = KeyOf(kNeedsStalled, s.task, s.attempt.attempt_no);
    e.since = s.since;
    e.text = WithoutTime(s.reason);
    // The lease's runner host and process id go here once leases record them.
    out.push_back(std::move(e));
  }
  // Entries with an equal `since` stay in the order they were added: questions, failures, land
  // failures, stalls.
  std::stable_sort(out.begin(), out.end(),
                   [](const NeedsYouEntry& a, const NeedsYouEntry& b) { return a.since < b.since; });
  return out;
}

}  // namespace store

namespace store {

// The deferred transaction is there for one consistent view across the reads; nothing is written.
Result<std::vector<NeedsYouEntry>> VantryStore::ListNeedsYou(std::string_view run_id) {
  TRY_ASSIGN(const Time now, db_.Now());
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_, db::TxKind::Deferred), "begin needs-you transaction");
  // The row is dropped. The call is made so that an error from SelectRun comes back in place of a
  // list.
  if (!run_id.empty()) TRY(SelectRun(db_, run_id));
  TRY_ASSIGN(auto entries, SelectNeedsYou(db_, run_id, now));
  TRY(tx.Commit(), "commit needs-you transaction");
  return entries;
}

}  // namespace store
