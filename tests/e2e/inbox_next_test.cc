// `inbox next`: a worker takes its most urgent pending thread and gets one
// thing back to act on. The choice and the claim are one transaction, so
// workers racing for work never share a thread, and a refusal writes nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "inbox_cli_helpers.h"
#include "engine.h"

namespace e2e {
namespace {

std::string Send(const std::string& db, const std::string& to, const std::string& subject,
                 const std::string& priority = "normal") {
  return SendThread(db, {"--from", "lead", "--to", to, "--subject", subject, "--priority", priority});
}

// High priority first, then normal, then low; within one priority the most
// recently changed first, as fetch lists them. Other agents' threads and
// threads that are not pending are never taken; an empty queue is exit 10.
TEST(Next, TakesTheMostUrgentPendingThreadFirst) {
  TempDir dir;
  const std::string db = dir / "coord.db";
  const std::string low = Send(db, "bob", "low", "low");
  const std::string old_normal = Send(db, "bob", "old normal");
  const std::string high = Send(db, "bob", "high", "high");
  const std::string new_normal = Send(db, "bob", "new normal");
  Send(db, "alice", "not bob's", "high");
  const std::string claimed = Send(db, "bob", "claimed already", "high");
  MustInbox(db, {"claim", "--agent", "bob", "--thread", claimed});

  for (const std::string& want : {high, new_normal, old_normal, low}) {
    auto r = Inbox(db, {"--agent", "bob", "next"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, want + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(QueryScalar(db, "SELECT status || ':' || assigned_to FROM threads WHERE thread_id = '" + want + "'"),
              "claimed:bob");
  }
  const std::string before = DatabaseSnapshot(db);
  auto none = Inbox(db, {"--agent", "bob", "next"});
  EXPECT_EQ(none.exit_code, 10);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "no matching work\n");
  auto none_json = Inbox(db, {"--agent", "bob", "next", "--print", "json"});
  EXPECT_EQ(none_json.exit_code, 10);
  EXPECT_EQ(none_json.Json()["error"]["code"], "no_matching_work");
  EXPECT_EQ(DatabaseSnapshot(db), before);
}

// The claim is the one `claim` makes: its lease, message and event, with
// the same lease length rule; the JSON answer is claim's envelope under
// the command "next", with --print json or --json alike.
TEST(Next, ClaimsAsClaimDoesAndAnswersInEachForm) {
  struct Case {
    std::vector<std::string> args;
    std::string lease_seconds;
  };
  const std::vector<Case> cases = {
      {{"--print", "json"}, "900"},
      {{"--json"}, "900"},
      {{"--json", "--lease-seconds", "60"}, "60"},
      {{"--print", "json", "--lease-seconds", "0"}, "900"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    DispatchedFixture f("w");
    std::vector<std::string> args = {"next", "--agent", "w"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Inbox(f.db, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto j = r.Json();
    EXPECT_EQ(j["command"], "next");
    EXPECT_EQ(j["data"]["thread"]["thread_id"], f.thread);
    EXPECT_EQ(j["data"]["thread"]["status"], "claimed");
    EXPECT_EQ(j["data"]["message"]["summary"], "thread claimed");
    EXPECT_EQ(j["data"]["message"]["payload_json"]["lease_seconds"], std::stoi(c.lease_seconds));
    EXPECT_FALSE(j["data"].contains("worktree_path"));  // dispatched without one
    EXPECT_EQ(QueryScalar(f.db, "SELECT agent_id || ':' || CAST(round((julianday(expires_at) - "
                                "julianday(claimed_at)) * 86400) AS INTEGER) FROM leases"),
              "w:" + c.lease_seconds);
    EXPECT_EQ(QueryScalar(f.db, "SELECT count(*) FROM events WHERE event_type = 'thread_claimed'"), "1");
    // Reconcile sees the worker's claim as it sees one made with `claim`.
    MustVantry(f.db, {"reconcile", "--run", "r"});
    EXPECT_EQ(QueryScalar(f.db, "SELECT status FROM tasks WHERE task_id = 'a'"), "running");
  }
}

// The worker loop of a code task: the shell changes into the attempt's
// worktree, on the attempt's branch.
TEST(Next, PrintsTheWorktreeAWorkerChangesInto) {
  RepoFixture f;
  MustVantry(f.db, {"run", "init", "--run", "r", "--goal", "g"});
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "api", "--title", "Add the endpoint", "--default-to",
                    "backend"});
  MustVantry(f.db, {"dispatch", "--run", "r", "--task", "api", "--repo-path", f.repo});
  auto loop = RunTool({"sh", "-c", "cd \"$(\"$0\" --db \"$1\" next --agent backend --print worktree)\" && pwd -P && "
                       "git rev-parse --abbrev-ref HEAD",
                       kInbox, DbLocation(f.db)});
  ASSERT_EQ(loop.exit_code, 0) << loop.err << loop.out;
  EXPECT_EQ(loop.out, f.Worktree("api") + "\nvantry/r/api/attempt-1\n");
  EXPECT_EQ(QueryScalar(f.db, "SELECT status || ':' || assigned_to FROM threads"), "claimed:backend");
}

// Refusals: each leaves the database exactly as it was, and a thread that
// has no worktree to print stays pending for a worker who asks for its ID.
TEST(Next, RefusalsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  DispatchedFixture f("w");
  const std::vector<Case> cases = {
      {{"next"}, 30, "agent is required: pass --agent or set INBOX_AGENT"},
      {{"next", "--agent", " "}, 30, "agent is required: pass --agent or set INBOX_AGENT"},
      {{"next", "--agent", "w", "--print", "path"}, 30,
       "invalid input: unknown --print value \"path\"; use one of thread, worktree, json"},
      {{"next", "--agent", "w", "stray"}, 30,
       "unknown argument \"stray\" for \"inbox next\": the command takes flags only (see \"inbox next --help\")"},
      {{"next", "--agent", "nobody"}, 10, "no matching work"},
      {{"next", "--agent", "w", "--print", "worktree"}, 30,
       "invalid state: thread " + f.thread +
           " has no worktree: its task message names no worktree_path (it was dispatched without one); the thread "
           "was left pending"},
  };
  const std::string before = DatabaseSnapshot(f.db);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Inbox(f.db, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(DatabaseSnapshot(f.db), before);
  }
  // Under --print json a refusal is an error envelope on standard output.
  auto json = Inbox(f.db, {"next", "--agent", "w", "--print", "json", "--lease-seconds", "99999999999999"});
  EXPECT_EQ(json.exit_code, 30);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.Json()["error"]["code"], "invalid_input");
  EXPECT_EQ(DatabaseSnapshot(f.db), before);
  // The thread is still there for the worker who takes it by ID.
  EXPECT_EQ(Inbox(f.db, {"next", "--agent", "w"}).out, f.thread + "\n");
}

// Workers racing for one agent's queue: every thread is claimed exactly
// once, each by one process, and the processes left without work exit 10.
TEST(Next, ConcurrentWorkersNeverShareAThread) {
  TempDir dir;
  const std::string db = dir / "coord.db";
  constexpr int kThreads = 6, kWorkers = 10;
  std::set<std::string> sent;
  for (int i = 0; i < kThreads; ++i) sent.insert(Send(db, "bob", "job " + std::to_string(i)));
  std::vector<Background> workers;
  for (int i = 0; i < kWorkers; ++i) workers.push_back(Start(kInbox, {"--db", db, "--agent", "bob", "next"}));
  std::set<std::string> taken;
  int idle = 0;
  for (auto& w : workers) {
    auto r = Finish(w);
    if (r.exit_code == 0) {
      ASSERT_EQ(r.out.back(), '\n');
      EXPECT_TRUE(taken.insert(r.out.substr(0, r.out.size() - 1)).second) << "taken twice: " << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 10) << r.err;
      EXPECT_EQ(r.err, "no matching work\n");
      ++idle;
    }
  }
  EXPECT_EQ(taken, sent);
  EXPECT_EQ(idle, kWorkers - kThreads);
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM leases WHERE released_at IS NULL"), std::to_string(kThreads));
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM events WHERE event_type = 'thread_claimed'"),
            std::to_string(kThreads));
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM threads WHERE status = 'claimed'"), std::to_string(kThreads));
}

}  // namespace
}  // namespace e2e
