// The leader's loop with real processes on both sides: vantry plans,
// dispatches, waits, answers; workers use inbox to fetch, claim, ask, read
// the answer, resume and finish. Nothing but the database connects them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixtures.h"
#include "harness.h"

namespace e2e {
namespace {

// Tasks a and b run in parallel; c needs both. The worker on a needs an
// answer before it can finish.
TEST(VantryLeaderLoop, RunFromPlanToDoneWithAQuestionOnTheWay) {
  TempDir dir;
  std::string db = dir / "coord.db";
  MustVantry(db, {"run", "init", "--run", "r", "--goal", "Ship the feature"});
  MustVantry(db, {"task", "add", "--run", "r", "--task", "a", "--title", "Schema", "--default-to", "w1"});
  MustVantry(db, {"task", "add", "--run", "r", "--task", "b", "--title", "Docs", "--default-to", "w2"});
  MustVantry(db, {"task", "add", "--run", "r", "--task", "c", "--title", "Release", "--default-to", "w3"});
  MustVantry(db, {"dep", "add", "--run", "r", "--task", "c", "--depends-on", "a"});
  MustVantry(db, {"dep", "add", "--run", "r", "--task", "c", "--depends-on", "b"});
  EXPECT_EQ(Vantry(db, {"ready", "--run", "r"}).out, "a\tnormal\tSchema\nb\tnormal\tDocs\n");
  MustVantry(db, {"dispatch", "--run", "r", "--task", "a"});
  MustVantry(db, {"dispatch", "--run", "r", "--task", "b"});
  std::string cursor = MaxEvent(db);

  // Worker 1 claims its task and asks a question.
  std::string ta = FetchThread(db, "w1");
  MustInbox(db, {"claim", "--thread", ta, "--agent", "w1"});
  MustInbox(db, {"update", "--thread", ta, "--agent", "w1", "--status", "blocked", "--summary", "Which port?",
                 "--payload-json", "{\"options\":[80,443]}"});

  // The leader's wait reconciles and wakes on the question.
  auto woke = Vantry(db, {"wait", "--run", "r", "--after-event", cursor, "--timeout-seconds", "20", "--json"});
  ASSERT_EQ(woke.exit_code, 0) << woke.err;
  auto event = woke.Json()["data"]["events"][0];
  EXPECT_EQ(event["type"], "task_blocked");
  EXPECT_EQ(event["task_id"], "a");
  EXPECT_EQ(event["summary"], "Which port?");
  EXPECT_EQ(event["payload"], nlohmann::json::parse(R"({"options":[80,443]})"));
  cursor = woke.Json()["data"]["next_event_id"].dump();
  EXPECT_EQ(Vantry(db, {"blocked", "--run", "r"}).out, "a\tWhich port?\n");

  // Worker 1 waits for the reply while the leader answers.
  std::string before_answer = MaxEvent(db);
  auto reply_wait = Start(kInbox, {"--db", db, "wait-reply", "--thread", ta, "--after-event", before_answer,
                                   "--timeout-seconds", "20", "--json"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  MustVantry(db, {"answer", "--run", "r", "--task", "a", "--body", "Use 443.\nTLS only."});
  auto reply = Finish(reply_wait);
  ASSERT_EQ(reply.exit_code, 0) << reply.err;
  EXPECT_EQ(reply.Json()["data"]["message"]["kind"], "answer");
  EXPECT_EQ(reply.Json()["data"]["message"]["body"], "Use 443.\nTLS only.");
  auto shown = Inbox(db, {"show", "--thread", ta, "--agent", "w1", "--json"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  auto messages = shown.Json()["data"]["messages"];
  EXPECT_EQ(messages.back()["summary"], "Use 443.");
  EXPECT_EQ(messages.back()["to_agent"], "w1");
  EXPECT_EQ(QueryScalar(db, "SELECT status FROM tasks WHERE task_id = 'a'"), "blocked");

  // Worker 1 resumes; the leader sees it running.
  MustInbox(db, {"update", "--thread", ta, "--agent", "w1", "--status", "in_progress", "--summary", "Resuming"});
  auto running = Vantry(db, {"reconcile", "--run", "r", "--json"});
  EXPECT_EQ(running.Json()["data"]["updated_tasks"][0]["status"], "running");
  EXPECT_EQ(running.Json()["data"]["run"]["status"], "running");

  // A background wait wakes on the task_done that its own reconcile writes.
  cursor = MaxEvent(db);
  auto leader = Start(kVantry, {"--db", db, "wait", "--run", "r", "--after-event", cursor, "--timeout-seconds", "20"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  MustInbox(db, {"done", "--thread", ta, "--agent", "w1", "--summary", "Schema merged"});
  auto done = Finish(leader);
  ASSERT_EQ(done.exit_code, 0) << done.err;
  std::string done_a = QueryScalar(db, "SELECT event_id FROM events WHERE event_type = 'task_done' AND task_id = 'a'");
  EXPECT_EQ(done.out, done_a + "\ttask_done\ta\ta -> done\n");
  EXPECT_EQ(QueryScalar(db, "SELECT status FROM tasks WHERE task_id = 'c'"), "planned");

  // Worker 2 finishes without questions; the next waits see b done and then
  // c released by the same reconcile.
  std::string tb = FetchThread(db, "w2");
  MustInbox(db, {"claim", "--thread", tb, "--agent", "w2"});
  MustInbox(db, {"done", "--thread", tb, "--agent", "w2", "--summary", "Docs written"});
  auto done_b = Vantry(db, {"wait", "--run", "r", "--after-event", done_a, "--timeout-seconds", "20"});
  std::string done_b_id = QueryScalar(db, "SELECT event_id FROM events WHERE event_type = 'task_done' AND task_id = 'b'");
  EXPECT_EQ(done_b.out, done_b_id + "\ttask_done\tb\tb -> done\n");
  auto ready_c = Vantry(db, {"wait", "--run", "r", "--after-event", done_b_id, "--timeout-seconds", "20"});
  EXPECT_EQ(ready_c.out.substr(ready_c.out.find('\t')), "\ttask_ready\tc\tRelease\n");
  EXPECT_EQ(Vantry(db, {"ready", "--run", "r"}).out, "c\tnormal\tRelease\n");

  MustVantry(db, {"dispatch", "--run", "r", "--task", "c"});
  std::string tc = FetchThread(db, "w3");
  MustInbox(db, {"claim", "--thread", tc, "--agent", "w3"});
  MustInbox(db, {"done", "--thread", tc, "--agent", "w3", "--summary", "Released"});
  MustVantry(db, {"reconcile", "--run", "r"});
  EXPECT_EQ(Vantry(db, {"status", "--run", "r"}).out,
            "run r status done\na\tdone\tSchema\nb\tdone\tDocs\nc\tdone\tRelease\n");

  // The whole story of task a, in order.
  std::string story;
  for (const auto& row : Query(db, "SELECT event_type FROM events WHERE task_id = 'a' ORDER BY event_id"))
    story += row[0] + " ";
  EXPECT_EQ(story,
            "task_added task_ready thread_created task_dispatched thread_claimed thread_blocked task_blocked "
            "thread_reply task_answered thread_in_progress task_running thread_done task_done ");
  EXPECT_EQ(QueryScalar(db, "SELECT group_concat(status || '/' || workspace_status, ' ') FROM task_attempts"),
            "done/completed done/completed done/completed");
}

}  // namespace
}  // namespace e2e
