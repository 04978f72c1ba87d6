// inbox wait-reply and watch: cursors, kind and thread filters, time-outs,
// waking on another process's write, and the cost of an idle wait.
#include <sys/resource.h>

#include <thread>

#include "inbox_cli_helpers.h"
#include "inbox_fixtures.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The upper bounds on time and CPU below catch a wait that overstays its
// deadline, sleeps through a write or spins. They hold on a loaded machine
// and in the sanitize build, whose programs start several times slower; how
// close the waits come to the ideal (wake latency, idle CPU, ending on
// time) is measured by bench/inbox_bench.sh.
//
// A wait ends within three times its timeout, plus start-up under the
// sanitizers.
double LatestEnd(double timeout_seconds) { return 3 * timeout_seconds + (kSanitized ? 2 : 0); }
// A wait woken by another process's commit ends this soon after it: far
// below the waiters' 20 s timeout, far above a poll interval.
constexpr double kWakeWithin = 3;

std::string MessageOfEvent(const std::string& db, int64_t event_id) {
  return QueryScalar(db, "SELECT message_id FROM events WHERE event_id = " + std::to_string(event_id));
}

// CPU seconds (user + system) of the children reaped so far.
double ChildCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Inserts a message and its event as another program would, and moves the
// thread to `status` (for states that other commands produce).
void RecordEvent(const std::string& db, const std::string& thread, const std::string& message,
                 const std::string& event_type, const std::string& status) {
  ShellSql(db, "INSERT INTO messages VALUES ('" + message + "', '" + thread +
              "', 'bob', 'bob', 'event', 's', '', '{}', '2026-01-01T00:00:00Z');"
              "UPDATE threads SET status = '" + status + "', latest_message_id = '" + message +
              "' WHERE thread_id = '" + thread + "';"
              "INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, "
              "created_at) SELECT run_id, task_id, thread_id, 'inbox', '" + event_type + "', '" + message +
              "', 's', '{}', '2026-01-01T00:00:00Z' FROM threads WHERE thread_id = '" + thread + "';");
}

TEST(InboxWaitReply, WakesOnFirstMatchingKindAfterTheCursor) {
  TempDir dir;
  std::string db = dir / "c.db";
  std::string t = SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "job"});  // event 1: task
  for (std::string kind : {"progress", "question", "event", "answer", "control", "result", "task"})
    SendJson(db, {"--from", "bob", "--thread", t, "--to", "alice", "--kind", kind, "--summary", kind});
  // Events 2..8: progress, question, event, answer, control, result, task.
  std::string progress = MessageOfEvent(db, 2), answer = MessageOfEvent(db, 5);
  struct Case {
    std::vector<std::string> args;
    int64_t event;
  } cases[] = {
      {{}, 5},
      {{"--after-event", "5"}, 6},
      {{"--after-event", "6"}, 7},
      {{"--kinds", " , ,"}, 5},
      {{"--kinds", "question,progress"}, 2},
      {{"--kinds", "task", "--after-event", "1"}, 8},
      {{"--kinds", "question, progress", "--after-message", progress}, 3},
      {{"--after-message", answer}, 6},
      {{"--after-message", answer, "--after-event", "6"}, 7},  // the larger cursor wins
      {{"--after-message", progress, "--after-event", "1"}, 5},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"wait-reply", "--thread", t, "--timeout-seconds", "5", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Inbox(db, args);
    ASSERT_EQ(r.exit_code, 0) << r.err << testing::PrintToString(c.args);
    auto env = r.Json();
    EXPECT_EQ(env["command"], "wait-reply");
    EXPECT_EQ(env["data"]["woke"], true);
    EXPECT_EQ(env["data"]["next_event_id"], c.event) << testing::PrintToString(c.args);
    EXPECT_EQ(env["data"]["message"]["message_id"], MessageOfEvent(db, c.event));
  }
  auto text = Inbox(db, {"wait-reply", "--thread", t});
  EXPECT_EQ(text.out, "reply received on thread " + t + " at event 5\n");
  // Nobody's cursor moves without a global agent.
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM thread_reads"), "0");
}

TEST(InboxWaitReply, UnknownResumePointAndMissingThread) {
  TempDir dir;
  std::string db = dir / "c.db";
  std::string t = SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "job"});
  std::string other = SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "other"});
  std::string other_message = MessageOfEvent(db, 2);
  // A message of another thread is not a resume point in this one.
  for (const std::string& m : {std::string("msg_nope"), other_message}) {
    auto r = Inbox(db, {"wait-reply", "--thread", t, "--after-message", m});
    EXPECT_EQ(r.exit_code, 40);
    EXPECT_EQ(r.err, "message not found: message " + m + " not found in thread " + t + "\n");
    ExpectRefused(db, {"wait-reply", "--thread", t, "--after-message", m}, 40, "not_found",
                  "message not found: message " + m + " not found in thread " + t);
  }
  auto required = Inbox(db, {"wait-reply"});
  EXPECT_EQ(required.exit_code, 30);
  EXPECT_EQ(required.err, "required flag(s) \"thread\" not set\n");
}

TEST(InboxWaitReply, TimesOutOnQuietOrMissingThread) {
  TempDir dir;
  std::string db = dir / "c.db";
  std::string t = SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "job"});
  SendJson(db, {"--from", "bob", "--thread", t, "--to", "alice", "--kind", "progress"});
  for (const std::string& thread : {t, std::string("thr_missing")}) {
    auto start = steady_clock::now();
    auto r = Inbox(db, {"wait-reply", "--thread", thread, "--timeout-seconds", "1"});
    double elapsed = SecondsSince(start);
    EXPECT_EQ(r.exit_code, 10) << r.err;
    EXPECT_EQ(r.err, "no matching reply before timeout\n");
    EXPECT_EQ(r.out, "");
    EXPECT_GE(elapsed, 0.95);
    EXPECT_LT(elapsed, LatestEnd(1));
  }
  ExpectRefused(db, {"wait-reply", "--thread", t, "--timeout-seconds", "1"}, 10, "no_matching_work",
                "no matching reply before timeout");
}

TEST(InboxWaitReply, WakesOnAnotherProcessesWriteAndMarksItRead) {
  TempDir dir;
  std::string db = dir / "c.db";
  std::string t = SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "job"});
  ASSERT_EQ(Inbox(db, {"show", "--thread", t, "--mark-read", "--agent", "bob"}).exit_code, 0);
  auto waiter = Start(kInbox, {"--db", db, "--agent", "bob", "wait-reply", "--thread", t, "--timeout-seconds", "20"});
  std::this_thread::sleep_for(milliseconds(600));
  // Not a reply kind: the waiter keeps waiting.
  SendJson(db, {"--from", "alice", "--thread", t, "--to", "bob", "--kind", "progress"});
  std::this_thread::sleep_for(milliseconds(300));
  auto answer = SendJson(db, {"--from", "alice", "--thread", t, "--to", "bob", "--kind", "answer"});
  auto written = steady_clock::now();
  auto r = Finish(waiter);
  double latency = SecondsSince(written);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "reply received on thread " + t + " at event " + std::to_string(MaxEventId(db)) + "\n");
  // Polls every 200 ms at the latest: the wake follows the commit within
  // about a poll.
  EXPECT_LT(latency, kWakeWithin);
  // The waiting agent has now read the answer addressed to it.
  EXPECT_EQ(QueryScalar(db, "SELECT last_read_message_id FROM thread_reads WHERE agent_id = 'bob'"),
            answer["message"]["message_id"].get<std::string>());
  EXPECT_EQ(Inbox(db, {"fetch", "--agent", "bob", "--unread"}).exit_code, 10);

  // A reply bob wrote himself, or one addressed to someone else, moves no cursor.
  SendJson(db, {"--from", "bob", "--thread", t, "--to", "bob", "--kind", "result"});
  auto r2 =
      Inbox(db, {"--agent", "bob", "wait-reply", "--thread", t, "--after-event", std::to_string(MaxEventId(db) - 1)});
  ASSERT_EQ(r2.exit_code, 0) << r2.err;
  EXPECT_EQ(QueryScalar(db, "SELECT last_read_message_id FROM thread_reads WHERE agent_id = 'bob'"),
            answer["message"]["message_id"].get<std::string>());
}

TEST(InboxWatch, StartsFromNowUnlessGivenACursor) {
  TempDir dir;
  std::string db = dir / "c.db";
  std::string t = SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "job"});
  auto start = steady_clock::now();
  auto r = Inbox(db, {"watch", "--timeout-seconds", "1"});
  EXPECT_GE(SecondsSince(start), 0.95);
  EXPECT_EQ(r.exit_code, 10);
  EXPECT_EQ(r.err, "no matching work before watch timeout\n");
  ExpectRefused(db, {"watch", "--timeout-seconds", "1"}, 10, "no_matching_work", "no matching work before watch timeout");

  auto zero = Inbox(db, {"watch", "--after-event", "0", "--json"});
  ASSERT_EQ(zero.exit_code, 0) << zero.err;
  auto data = zero.Json()["data"];
  EXPECT_EQ(zero.Json()["command"], "watch");
  EXPECT_EQ(data["woke"], true);
  EXPECT_EQ(data["next_event_id"], 1);
  EXPECT_EQ(data["thread"]["thread_id"], t);
  EXPECT_EQ(data["event"]["event_id"], 1);
  EXPECT_EQ(data["event"]["event_type"], "thread_created");
  EXPECT_EQ(data["event"]["source"], "inbox");
  EXPECT_EQ(data["event"]["message_id"], data["message"]["message_id"]);
  EXPECT_EQ(data["message"]["summary"], "job");
  auto text = Inbox(db, {"watch", "--after-event", "0"});
  EXPECT_EQ(text.out, "watch woke on thread " + t + " at event 1\n");
}

TEST(InboxWatch, FiltersSeeThreadsAsTheyAreNow) {
  TempDir dir;
  std::string db = dir / "c.db";
  std::string t = SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "job"});  // event 1
  RecordEvent(db, t, "m-claim", "thread_claimed", "claimed");                               // event 2
  // Claimed is not among the default statuses.
  auto quiet = Inbox(db, {"watch", "--agent", "bob", "--after-event", "1", "--timeout-seconds", "1"});
  EXPECT_EQ(quiet.exit_code, 10);
  RecordEvent(db, t, "m-block", "thread_blocked", "blocked");  // event 3
  // The thread is blocked now, so its earliest event after the cursor matches.
  auto first = Inbox(db, {"watch", "--agent", "bob", "--after-event", "1", "--json"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.Json()["data"]["event"]["event_type"], "thread_claimed");
  EXPECT_EQ(first.Json()["data"]["thread"]["status"], "blocked");
  EXPECT_EQ(first.Json()["data"]["message"]["message_id"], "m-claim");
  auto second = Inbox(db, {"--agent", "bob", "watch", "--after-event", "2", "--json"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.Json()["data"]["event"]["event_type"], "thread_blocked");

  // An event that names no message, or a message that does not exist, never wakes a wait.
  ShellSql(db, "INSERT INTO events (run_id, task_id, thread_id, source, event_type, message_id, summary, payload_json, "
          "created_at) VALUES ('r', 't', '" + t + "', 'vantry', 'x', NULL, '', '{}', 'now'), ('r', 't', '" + t +
          "', 'inbox', 'thread_replied', 'm-gone', '', '{}', 'now')");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {{"--agent", "carol", "--after-event", "0"}, 10},
      {{"--agent", "bob", "--after-event", "0", "--status", "done"}, 10},
      {{"--agent", "bob", "--after-event", "3", "--status", ""}, 10},
      {{"--agent", "bob", "--after-event", "0", "--status", " , "}, 0},  // every status
      {{"--agent", "bob", "--after-event", "0", "--status", "claimed,blocked"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"watch", "--timeout-seconds", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Inbox(db, args).exit_code, c.exit_code) << testing::PrintToString(c.args);
  }
  auto replies = Inbox(db, {"wait-reply", "--thread", t, "--after-event", "3", "--kinds", "", "--timeout-seconds", "1"});
  EXPECT_EQ(replies.exit_code, 10);
}

TEST(InboxWatch, SuccessiveWatchesNeverReportAnEventTwice) {
  TempDir dir;
  std::string db = dir / "c.db";
  std::string a = SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "a"});
  SendThread(db, {"--from", "alice", "--to", "carol", "--subject", "b"});
  SendJson(db, {"--from", "bob", "--thread", a, "--to", "alice", "--kind", "answer"});
  SendThread(db, {"--from", "carol", "--to", "bob", "--subject", "c"});
  std::vector<int64_t> seen;
  int64_t cursor = 0;
  for (int i = 0; i < 10; ++i) {
    auto r = Inbox(db, {"watch", "--status", "", "--after-event", std::to_string(cursor), "--timeout-seconds", "1",
                        "--json"});
    if (r.exit_code != 0) {
      EXPECT_EQ(r.exit_code, 10);
      break;
    }
    cursor = r.Json()["data"]["next_event_id"];
    seen.push_back(cursor);
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST(InboxWatch, WakesOnAnotherProcessesWrite) {
  TempDir dir;
  std::string db = dir / "c.db";
  SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "before"});
  auto watcher = Start(kInbox, {"--db", db, "watch", "--agent", "bob", "--timeout-seconds", "20"});
  std::this_thread::sleep_for(milliseconds(600));
  SendThread(db, {"--from", "alice", "--to", "carol", "--subject", "not for bob"});
  std::this_thread::sleep_for(milliseconds(300));
  std::string t = SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "for bob"});
  auto written = steady_clock::now();
  auto r = Finish(watcher);
  double latency = SecondsSince(written);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "watch woke on thread " + t + " at event 3\n");
  EXPECT_LT(latency, kWakeWithin);
}

TEST(InboxWaitCost, IdleWaitsUseLittleCpuAndEndOnTime) {
  TempDir dir;
  std::string db = dir / "c.db";
  std::string t = SendThread(db, {"--from", "alice", "--to", "bob", "--subject", "job"});
  const double seconds = 3;
  auto start = steady_clock::now();
  auto reply = Start(kInbox, {"--db", db, "wait-reply", "--thread", t, "--timeout-seconds", "3"});
  auto watch = Start(kInbox, {"--db", db, "watch", "--agent", "bob", "--timeout-seconds", "3"});
  for (auto* bg : {&reply, &watch}) {
    double before = ChildCpuSeconds();
    auto r = Finish(*bg);
    double cpu = ChildCpuSeconds() - before;
    EXPECT_EQ(r.exit_code, 10) << r.err;
    // Well under 5% of one core, start-up and schema check included; the
    // sanitizers' start-up alone takes about that much, and a wait that
    // spins would take most of a core.
    EXPECT_LT(cpu, (kSanitized ? 0.2 : 0.05) * seconds) << r.err;
  }
  double elapsed = SecondsSince(start);
  EXPECT_GE(elapsed, seconds - 0.05);
  EXPECT_LT(elapsed, LatestEnd(seconds));
}

}  // namespace
}  // namespace e2e
