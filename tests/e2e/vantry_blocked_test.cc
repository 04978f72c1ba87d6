// `vantry blocked` and `vantry answer`: the leader's side of a worker's
// question.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "harness.h"

namespace e2e {
namespace {

// A run with tasks a and b dispatched to w1 and w2, both workers blocked on
// questions asked through inbox (w1 asked twice, the second time with a log
// attached), reconciled so both tasks are blocked; a was blocked before b.
void BlockedRun(const std::string& db) {
  MustVantry(db, {"run", "init", "--run", "r", "--goal", "g"});
  MustVantry(db, {"task", "add", "--run", "r", "--task", "a", "--title", "A", "--default-to", "w1"});
  MustVantry(db, {"task", "add", "--run", "r", "--task", "b", "--title", "B", "--default-to", "w2"});
  MustVantry(db, {"dispatch", "--run", "r", "--task", "a"});
  MustVantry(db, {"dispatch", "--run", "r", "--task", "b"});
  // A thread exists only once its task has been dispatched, so the ids are looked up here.
  std::string ta = ThreadOf(db, "a"), tb = ThreadOf(db, "b");
  MustInbox(db, {"claim", "--thread", ta, "--agent", "w1"});
  // Asked first and then replaced by the next update; the tests use it to show that only the
  // latest question is reported.
  MustInbox(db, {"update", "--thread", ta, "--agent", "w1", "--status", "blocked", "--summary", "old question"});
  MustInbox(db, {"update", "--thread", ta, "--agent", "w1", "--status", "blocked", "--summary", "which port?",
                 "--body", "body", "--payload-json", "{\"options\":[80,443]}", "--artifact", "logs/a.txt",
                 "--artifact-kind", "log"});
  MustInbox(db, {"claim", "--thread", tb, "--agent", "w2"});
  MustInbox(db, {"update", "--thread", tb, "--agent", "w2", "--status", "blocked", "--summary", "may I delete?"});
  // Until now only the threads are blocked. Reconcile carries that over to the tasks and attempts,
  // which is what the leader's commands look at.
  MustVantry(db, {"reconcile", "--run", "r"});
  // One reconcile blocks both tasks, so their own times could be equal. Fixed times a day apart
  // make a the older one and the listing order certain.
  ShellSql(db, "UPDATE tasks SET updated_at = CASE task_id WHEN 'a' THEN '2026-02-01T00:00:00Z' "
              "ELSE '2026-02-02T00:00:00Z' END");
}

TEST(VantryBlocked, ListsBlockedTasksOldestFirstWithTheirLatestQuestion) {
  TempDir dir;
  std::string db = dir / "coord.db";
  MustVantry(db, {"run", "init", "--run", "empty", "--goal", "g"});
  // A run without blocked tasks is a normal answer, unlike the unknown run further down, which
  // exits with 40.
  EXPECT_EQ(Vantry(db, {"blocked", "--run", "empty"}).out, "no blocked tasks\n");
  auto none = Vantry(db, {"blocked", "--run", "empty", "--json"});
  // In JSON the empty list is null, not [], so a reader has to accept both null and an array.
  EXPECT_EQ(none.Json()["data"], (nlohmann::json{{"blocked", nullptr}}));

  BlockedRun(db);
  // Both questions were asked before the single reconcile, so the event holds the second one,
  // together with its payload.
  EXPECT_EQ(QueryScalar(db, "SELECT summary || ' ' || payload_json FROM events WHERE event_type = 'task_blocked' "
                            "AND task_id = 'a'"),
            R"(which port? {"options":[80,443]})");
  EXPECT_EQ(Vantry(db, {"blocked", "--run", "r"}).out, "a\twhich port?\nb\tmay I delete?\n");
  auto j = Vantry(db, {"blocked", "--run", "r", "--json"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  auto list = j.Json()["data"]["blocked"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["task"]["status"], "blocked");
  EXPECT_EQ(list[0]["attempt"]["status"], "blocked");
  EXPECT_EQ(list[0]["question"]["summary"], "which port?");
  // The worker only sent a status update; inbox stored it as a message of kind "question", and the
  // listing looks for that kind.
  EXPECT_EQ(list[0]["question"]["kind"], "question");
  EXPECT_EQ(list[0]["question"]["from_agent"], "w1");
  EXPECT_EQ(list[0]["question"]["artifacts"][0]["path"], "logs/a.txt");
  // Without an attachment the key is left out altogether instead of being an empty list.
  EXPECT_FALSE(list[1]["question"].contains("artifacts"));

  auto unknown = Vantry(db, {"blocked", "--run", "nope"});
  EXPECT_EQ(unknown.exit_code, 40);

  // A blocked task whose thread holds no question fails the whole listing.
  ShellSql(db, "DELETE FROM messages WHERE kind = 'question' AND thread_id = '" + ThreadOf(db, "b") + "'");
  auto broken = Vantry(db, {"blocked", "--run", "r"});
  EXPECT_EQ(broken.exit_code, 30);
  EXPECT_EQ(broken.err, "invalid state: blocked thread " + ThreadOf(db, "b") + " has no question message\n");
  // Task a could still be listed, but no partial list is printed before the error.
  EXPECT_EQ(broken.out, "");
}

TEST(VantryAnswer, WritesTheAnswerWithoutChangingAnyStatus) {
  TempDir dir;
  std::string db = dir / "coord.db";
  BlockedRun(db);
  std::string ta = ThreadOf(db, "a");
  // Marks the end of the event log, so that the query below sees only what the answer adds.
  std::string before = MaxEvent(db);

  // The summary comes from the first line of the body that is not blank, with its outer spaces
  // removed: "\n\n  use 443 <tls>  \nthanks" gives "use 443 <tls>". The payload is rewritten
  // without spaces, so " { \"port\" : 443 } " is stored as {"port":443}.
  auto r = Vantry(db, {"answer", "--run", "r", "--task", "a", "--body", "\n\n  use 443 <tls>  \nthanks",
                       "--payload-json", " { \"port\" : 443 } ", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto d = r.Json()["data"];
  EXPECT_EQ(r.Json()["command"], "answer");
  EXPECT_EQ(d["message"]["kind"], "answer");
  EXPECT_EQ(d["message"]["from_agent"], "vantry");
  // The leader does not name a recipient; the answer goes to the agent working on the task.
  EXPECT_EQ(d["message"]["to_agent"], "w1");
  EXPECT_EQ(d["message"]["summary"], "use 443 <tls>");
  EXPECT_EQ(d["thread"]["latest_message_id"], d["message"]["message_id"]);
  // An answer does not unblock anything by itself: thread, task and attempt all stay blocked.
  EXPECT_EQ(d["thread"]["status"], "blocked");
  EXPECT_EQ(d["task"]["status"], "blocked");
  // Task, attempt and message share one timestamp. This fresh time is later than the one the
  // fixture gave b, which is why a moves to the end of the listing.
  EXPECT_EQ(d["task"]["updated_at"], d["message"]["created_at"]);
  EXPECT_EQ(d["attempt"]["updated_at"], d["message"]["created_at"]);
  std::string answer_id = d["message"]["message_id"];
  auto events = Query(db, "SELECT event_type, source, thread_id, message_id, summary, payload_json FROM events "
                          "WHERE event_id > " + before + " ORDER BY event_id");
  // One answer makes two events in a fixed order: the reply on the thread, with inbox as its
  // source, and then the task event from vantry. Both point to the same message.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::vector<std::string>{"thread_reply", "inbox", ta, answer_id, "use 443 <tls>",
                                                  R"({"port":443})"}));
  EXPECT_EQ(events[1][0], "task_answered");
  EXPECT_EQ(events[1][1], "vantry");
  EXPECT_EQ(events[1][3], answer_id);
  EXPECT_EQ(QueryScalar(db, "SELECT status FROM task_attempts WHERE task_id = 'a'"), "blocked");

  // The answered task moved behind b.
  EXPECT_EQ(Vantry(db, {"blocked", "--run", "r"}).out, "b\tmay I delete?\na\twhich port?\n");

  // An empty array is enough of a payload to be sent without a body, whereas an empty object is
  // refused in the next test. With no body to take a summary from, the message gets the fixed text
  // "task answer".
  auto text = Vantry(db, {"answer", "--run", "r", "--task", "b", "--payload-json", "[]"});
  EXPECT_EQ(text.out, "answered task b on thread " + ThreadOf(db, "b") + "\n");
  EXPECT_EQ(QueryScalar(db, "SELECT summary FROM messages WHERE kind = 'answer' AND thread_id = '" +
                                ThreadOf(db, "b") + "'"),
            "task answer");
}

TEST(VantryAnswer, RefusesWhatCannotBeAnsweredAndWritesNothing) {
  TempDir dir;
  std::string db = dir / "coord.db";
  BlockedRun(db);
  // Never dispatched, so it has no question and no thread; it stands for a task that exists but is
  // not blocked.
  MustVantry(db, {"task", "add", "--run", "r", "--task", "c", "--title", "C"});
  std::string tb = ThreadOf(db, "b");
  // Only the thread is closed and no reconcile follows, so task b itself still reads blocked. The
  // refusal therefore has to come from the check of the thread.
  ShellSql(db, "UPDATE threads SET status = 'done' WHERE thread_id = '" + tb + "'");
  // Message and event counts joined into one string, such as "7/9", so that a single comparison
  // covers both tables.
  std::string before = QueryScalar(db, "SELECT count(*) FROM messages") + "/" +
                       QueryScalar(db, "SELECT count(*) FROM events");
  // The arguments after "answer --run r", with the expected exit code and the exact error without
  // its newline. A body of blanks and a payload of {} count as missing, and a blank task id is
  // caught as input before any lookup. Only a task that cannot be found exits with 40; the rest
  // exit with 30.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  } cases[] = {
      {{"--task", "a", "--body", "  \n "}, 30, "invalid input: body or payload-json is required"},
      {{"--task", "a", "--payload-json", " {} "}, 30, "invalid input: body or payload-json is required"},
      {{"--task", "a", "--body", "x", "--payload-json", "{bad"}, 30, "invalid input: payload-json must be valid JSON"},
      {{"--task", " ", "--body", "x"}, 30, "invalid input: task id is required"},
      {{"--task", "c", "--body", "x"}, 30, "invalid state: task c is not blocked"},
      {{"--task", "zz", "--body", "x"}, 40, "task not found: r/zz"},
      {{"--task", "b", "--body", "x"}, 30, "invalid state: thread " + tb + " is already terminal"},
      {{"--task", "a", "--body", "x", "--body-file", "y"}, 30, "body and body-file are mutually exclusive"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"answer", "--run", "r"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Vantry(db, args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.message << r.err;
    EXPECT_EQ(r.err, c.message + "\n");
  }
  // An unknown run is reported as a missing task, with the run in front of the task id, because
  // the two are looked up as a pair.
  auto other_run = Vantry(db, {"answer", "--run", "nope", "--task", "a", "--body", "x"});
  EXPECT_EQ(other_run.exit_code, 40);
  EXPECT_EQ(other_run.err, "task not found: nope/a\n");
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM messages") + "/" + QueryScalar(db, "SELECT count(*) FROM events"),
            before);
}

}  // namespace
}  // namespace e2e
