// Blocked tasks and the leader's answers. An answer is a message in the
// attempt's thread; it changes no status; the worker resumes the thread and
// reconcile moves the task on.
#include "store/vantry/blocked.h"

#include "base/ids.h"
#include "base/strings.h"
#include "base/time.h"
#include "store/stored_json.h"
#include "store/thread_write.h"
#include "store/vantry/run_status.h"
#include "store/vantry/reconcile.h"
#include "store/vantry/vantry_store.h"
#include "store/vocabulary.h"

namespace store {

Result<std::vector<BlockedTask>> VantryStore::ListBlockedTasks(std::string_view run_id) {
  if (IsBlank(run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  TRY_ASSIGN(auto tx, db::Tx::Begin(db_, db::TxKind::Deferred), "begin list blocked transaction");
  TRY(SelectRun(db_, run_id));

  // Each blocked task with its latest attempt and that attempt's newest
  // question, in one statement; a task without a question is an error below.
  TRY_ASSIGN(auto stmt,
             db_.Prepare("SELECT " + Qualify("t", kTaskColumns) + ", " + Qualify("a", kAttemptColumns) + ", " +
                         Qualify("m", kMessageColumns) + " FROM " + ReconciledTasksTable() + " t" +
                         LatestAttemptJoin(JoinKind::Inner) +
                         " LEFT JOIN messages m ON m.message_id = (SELECT q.message_id FROM messages q"
                         "  WHERE q.thread_id = a.thread_id AND q.kind = 'question' ORDER BY q.created_at DESC LIMIT 1)"
                         " WHERE t.run_id = ? AND t.status = 'blocked'"
                         " ORDER BY t.updated_at ASC"),
             "query blocked tasks");
  // Blocked as the threads stand now, reconciled or not.
  stmt.BindAll(run_id, run_id);
  struct Row {
    BlockedTask blocked;
    bool has_question = false;
  };
  TRY_ASSIGN(auto rows, stmt.All([](db::Row& r) {
    Row row;
    row.blocked.task = ReadTask(r);
    row.blocked.attempt = ReadAttempt(r);
    row.has_question = !r.NextIsNull();
    row.blocked.question = ReadMessage(r);
    return row;
  }),
             "iterate blocked tasks");
  std::vector<BlockedTask> blocked;
  std::vector<Message> questions;
  for (auto& row : rows) {
    if (!row.has_question) {
      return Fail(KindError(ErrorKind::InvalidState,
                            "blocked thread " + row.blocked.attempt.thread_id + " has no question message"));
    }
    questions.push_back(std::move(row.blocked.question));
    blocked.push_back(std::move(row.blocked));
  }
  TRY(AttachArtifacts(db_, questions));
  for (size_t i = 0; i < blocked.size(); ++i) blocked[i].question = std::move(questions[i]);
  TRY(tx.Commit(), "commit list blocked transaction");
  return blocked;
}

// Takes the first line of the trimmed body: "\n Use v2 \nDetails" gives "Use v2". Trimming first
// means leading blank lines cannot yield an empty summary, and a body with no newline is used
// whole. The fixed text covers a blank body, which AnswerTask accepts when there is a payload.
std::string SummarizeAnswer(std::string_view body) {
  std::string_view text = TrimSpace(body);
  if (text.empty()) return "task answer";
  return std::string(TrimSpace(text.substr(0, text.find('\n'))));
}

Result<AnswerResult> VantryStore::AnswerTask(const AnswerInput& input) {
  if (IsBlank(input.run_id)) return Fail(KindError(ErrorKind::InvalidInput, "run id is required"));
  if (IsBlank(input.task_id)) return Fail(KindError(ErrorKind::InvalidInput, "task id is required"));
  TRY_ASSIGN(auto payload, ValidateAndNormalizeJson("payload-json", input.payload_json));
  if (IsBlank(input.body) && payload == "{}")
    return Fail(KindError(ErrorKind::InvalidInput, "body or payload-json is required"));
  TRY_ASSIGN(Time now, db_.Now());

  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin answer transaction");
  AnswerResult out;
  TRY_ASSIGN(auto task, SelectTask(db_, input.run_id, input.task_id));
  out.task = std::move(task);
  // A task counts as blocked when its worker's thread is, whether or not a
  // reconcile has carried that into the task yet: the leader answers the
  // question that is open now.
  auto not_blocked = [&] { return KindError(ErrorKind::InvalidState, "task " + out.task.task_id + " is not blocked"); };
  if (out.task.status != "blocked" && out.task.latest_attempt_no == 0) return Fail(not_blocked());
  if (out.task.latest_attempt_no == 0)
    return Fail(KindError(ErrorKind::InvalidState, "task " + out.task.task_id + " has no active attempt"));
  TRY_ASSIGN(auto attempt, SelectAttempt(db_, out.task.run_id, out.task.task_id, out.task.latest_attempt_no));
  out.attempt = std::move(attempt);
  auto thread = SelectThread(db_, out.attempt.thread_id);
  if (out.task.status != "blocked" && (!thread || thread->status != "blocked")) return Fail(not_blocked());
  if (!thread) return Fail(thread.error());
  out.thread = std::move(*thread);
  if (IsTerminalStatus(out.thread.status))
    return Fail(KindError(ErrorKind::InvalidState, "thread " + out.thread.thread_id + " is already terminal"));

  Message m;
  m.message_id = NewId("msg");
  m.thread_id = out.thread.thread_id;
  m.from_agent = "vantry";
  m.to_agent = out.attempt.assigned_to;
  m.kind = "answer";
  m.summary = SummarizeAnswer(input.body);
  m.body = input.body;
  m.payload_json = payload;
  m.created_at = now;
  // The scheduler's answer is recorded as "thread_reply", where a worker's
  // inbox reply is "thread_replied"; readers of the event log tell them apart.
  const std::string status = out.thread.status;
  TRY_ASSIGN(auto written, WriteThreadMessage(tx, std::move(out.thread), std::move(m), {}, status, "thread_reply"));
  out.thread = std::move(written.thread);
  out.message = std::move(written.message);
  const Message& answer = out.message;
  EventInput answered =
      VantryEvent("task_answered", out.task.run_id, out.task.task_id, answer.summary, answer.payload_json, now);
  answered.thread_id = out.thread.thread_id;
  answered.message_id = answer.message_id;
  TRY(InsertEvent(tx, answered));

  std::string at = FormatTime(now);
  TRY(db_.Execute("UPDATE tasks SET updated_at = ? WHERE run_id = ? AND task_id = ?", at, out.task.run_id,
                  out.task.task_id),
      "touch answered task");
  TRY(db_.Execute("UPDATE task_attempts SET updated_at = ? WHERE run_id = ? AND task_id = ? AND attempt_no = ?", at,
                  out.attempt.run_id, out.attempt.task_id, out.attempt.attempt_no),
      "touch answered attempt");
  out.task.updated_at = now;
  out.attempt.updated_at = now;
  TRY(UpdateRunAggregateStatus(tx, out.task.run_id, now));
  TRY(tx.Commit(), "commit answer transaction");
  return out;
}

}  // namespace store
