// Claiming and renewing leases through the real program: the rows a claim
// and a renewal leave, the refusals and what they leave untouched, and many
// workers racing for one thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "harness.h"
#include "inbox_fixtures.h"

namespace e2e {
namespace {

const std::regex kLeaseToken("lease_[0-9a-f]{32}");

// Seconds between two stored times of one lease row.
std::string LeaseSpan(const std::string& db, const std::string& thread_id, const std::string& from) {
  return QueryScalar(db, "SELECT CAST(round((julianday(expires_at) - julianday(" + from +
                             ")) * 86400) AS INTEGER) FROM leases WHERE thread_id='" + thread_id + "'");
}

TEST(Claim, LeasesPendingThreadAndRecordsMessageAndEvent) {
  TempDir dir;
  std::string db = dir / "c.db";
  auto t = SeedPendingThread(db);
  auto r = Inbox(db, {"claim", "--json", "--agent", "worker", "--thread", t.thread_id, "--lease-seconds", "60"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  auto j = r.Json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["command"], "claim");
  const auto& thread = j["data"]["thread"];
  const auto& message = j["data"]["message"];
  EXPECT_EQ(thread["thread_id"], t.thread_id);
  EXPECT_EQ(thread["status"], "claimed");
  EXPECT_EQ(thread["assigned_to"], "worker");
  EXPECT_EQ(thread["created_by"], "lead");
  EXPECT_EQ(thread["latest_message_id"], message["message_id"]);
  EXPECT_EQ(thread["updated_at"], message["created_at"]);
  EXPECT_EQ(message["kind"], "event");
  EXPECT_EQ(message["summary"], "thread claimed");
  EXPECT_EQ(message["from_agent"], "worker");
  EXPECT_EQ(message["to_agent"], "worker");
  EXPECT_EQ(message["body"], "");
  EXPECT_FALSE(message.contains("artifacts"));

  // The payload is exactly these two members in this order.
  auto rows = Query(db, "SELECT payload_json FROM messages WHERE message_id='" +
                            message["message_id"].get<std::string>() + "'");
  ASSERT_EQ(rows.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(rows[0][0], m,
                               std::regex(R"re(\{"lease_seconds":60,"lease_token":"(lease_[0-9a-f]{32})"\})re")))
      << rows[0][0];
  const std::string token = m[1];
  EXPECT_EQ(message["payload_json"]["lease_token"], token);

  auto lease = Query(db, "SELECT agent_id, lease_token, claimed_at, released_at FROM leases WHERE thread_id='" +
                             t.thread_id + "'");
  ASSERT_EQ(lease.size(), 1u);
  EXPECT_EQ(lease[0], (std::vector<std::string>{"worker", token, message["created_at"], "<null>"}));
  EXPECT_EQ(LeaseSpan(db, t.thread_id, "claimed_at"), "60");

  auto thread_row = Query(db, "SELECT status, assigned_to, latest_message_id, updated_at FROM threads");
  EXPECT_EQ(thread_row[0], (std::vector<std::string>{"claimed", "worker", message["message_id"],
                                                     message["created_at"]}));
  auto events = Query(db, "SELECT run_id, task_id, thread_id, source, message_id, summary, payload_json, created_at "
                          "FROM events WHERE event_type='thread_claimed'");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::vector<std::string>{t.run_id, t.task_id, t.thread_id, "inbox", message["message_id"],
                                                 "thread claimed", rows[0][0], message["created_at"]}));
}

TEST(Claim, TextLineAndAgentFromEitherFlag) {
  TempDir dir;
  std::string db = dir / "c.db";
  // The global --agent serves when the command's own is absent...
  auto a = SeedPendingThread(db);
  auto r = Inbox(db, {"--agent", "alice", "claim", "--thread", a.thread_id});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "claimed thread " + a.thread_id + "\n");
  EXPECT_EQ(QueryScalar(db, "SELECT agent_id FROM leases WHERE thread_id='" + a.thread_id + "'"), "alice");
  // ...and the last --agent on the line wins wherever it stands.
  auto b = SeedPendingThread(db);
  r = Inbox(db, {"claim", "--agent", "alice", "--thread", b.thread_id, "--agent", "bob"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(QueryScalar(db, "SELECT assigned_to FROM threads WHERE thread_id='" + b.thread_id + "'"), "bob");
}

TEST(Claim, LeaseSecondsBelowOneMeanFifteenMinutes) {
  for (const auto& seconds : std::vector<std::string>{"", "0", "-5"}) {
    TempDir dir;
    std::string db = dir / "c.db";
    auto t = SeedPendingThread(db);
    std::vector<std::string> args{"claim", "--agent", "worker", "--thread", t.thread_id};
    if (!seconds.empty()) args.insert(args.end(), {"--lease-seconds", seconds});
    auto r = Inbox(db, args);
    ASSERT_EQ(r.exit_code, 0) << seconds << ": " << r.err;
    EXPECT_EQ(LeaseSpan(db, t.thread_id, "claimed_at"), "900") << seconds;
    EXPECT_NE(QueryScalar(db, "SELECT payload_json FROM messages WHERE kind='event'").find("\"lease_seconds\":900,"),
              std::string::npos)
        << seconds;
  }
}

TEST(Claim, AgentIsRequiredBeforeTheDatabaseIsOpened) {
  TempDir dir;
  std::string db = dir / "sub/c.db";
  for (const auto& agent : std::vector<std::string>{"", "   "}) {
    auto r = Inbox(db, {"claim", "--thread", "thr_x", "--agent", agent});
    EXPECT_EQ(r.exit_code, 30);
    EXPECT_EQ(r.err, "agent is required: pass --agent or set INBOX_AGENT\n");
    EXPECT_EQ(r.out, "");
  }
  auto j = Inbox(db, {"renew", "--json", "--thread", "thr_x"});
  EXPECT_EQ(j.exit_code, 30);
  EXPECT_EQ(j.Json()["error"]["code"], "invalid_input");
  struct stat st;
  EXPECT_NE(stat((dir / "sub").c_str(), &st), 0) << "nothing may be created before the agent is known";
  auto missing = Inbox(db, {"claim", "--agent", "w"});
  EXPECT_EQ(missing.exit_code, 30);
  EXPECT_EQ(missing.err, "required flag(s) \"thread\" not set\n");
}

// Refusals of a claim: message, code and exit, and nothing written.
TEST(Claim, RefusalsLeaveNoTrace) {
  struct Case {
    std::string name;
    std::string status;                     // of the seeded thread
    std::vector<std::string> lease;         // agent, expires_at, released_at; empty: no row
    std::string agent;                      // the claimer
    int exit;
    std::string code, message;              // "%s" stands for the thread ID
  };
  const std::string future = StoredTimeFromNow(600), past = StoredTimeFromNow(-600);
  const std::vector<Case> cases = {
      // The holder is told it holds the lease already, and until when.
      {"own active lease", "claimed", {"worker", future, "<null>"}, "worker", 20, "lease_conflict",
       "lease conflict: agent worker already holds the lease on thread %s until " + ShownToTheSecond(future) +
           "; extend it with \"inbox renew\""},
      {"another agent's active lease", "in_progress", {"other", future, "<null>"}, "worker", 20, "lease_conflict",
       "lease conflict: thread already claimed by another worker: other holds its lease until " +
           ShownToTheSecond(future)},
      {"active lease on a pending thread", "pending", {"other", future, "<null>"}, "worker", 20, "lease_conflict",
       "lease conflict: thread already claimed by another worker: other holds its lease until " +
           ShownToTheSecond(future)},
      {"expired lease, still claimed", "claimed", {"worker", past, "<null>"}, "other", 30, "invalid_state",
       "invalid state: thread %s is not pending"},
      {"blocked without lease", "blocked", {}, "worker", 30, "invalid_state",
       "invalid state: thread %s is not pending"},
      {"done with a stale active lease row", "done", {"worker", future, "<null>"}, "worker", 30, "invalid_state",
       "invalid state: thread %s is already terminal"},
      {"failed", "failed", {}, "worker", 30, "invalid_state", "invalid state: thread %s is already terminal"},
      {"cancelled", "cancelled", {"worker", past, past}, "worker", 30, "invalid_state",
       "invalid state: thread %s is already terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string db = dir / "c.db";
    auto t = SeedThreadWithLease(db, c.status, c.lease);
    const std::string before = ThreadFootprint(db, t.thread_id);
    const std::string expected = WithThreadId(c.message, t.thread_id);

    auto r = Inbox(db, {"claim", "--agent", c.agent, "--thread", t.thread_id});
    EXPECT_EQ(r.exit_code, c.exit);
    EXPECT_EQ(r.err, expected + "\n");
    EXPECT_EQ(r.out, "");
    ExpectRefused(db, {"claim", "--agent", c.agent, "--thread", t.thread_id}, c.exit, c.code, expected);
    EXPECT_EQ(ThreadFootprint(db, t.thread_id), before);
  }
}

TEST(Claim, MissingThreadIsNotFound) {
  TempDir dir;
  std::string db = dir / "c.db";
  ASSERT_EQ(Inbox(db, {"init"}).exit_code, 0);
  for (const std::string cmd : {"claim", "renew"})
    ExpectRefused(db, {cmd, "--agent", "w", "--thread", "thr_nope"}, 40, "not_found", "thread not found: thr_nope");
}

// A pending thread may carry a lease row (a dead one from earlier): a claim
// reuses the row once it is released or expired.
TEST(Claim, OverwritesDeadLeaseRowOfPendingThread) {
  const std::string past = StoredTimeFromNow(-30), future = StoredTimeFromNow(600);
  for (const auto& [expires, released] :
       std::vector<std::pair<std::string, std::string>>{{past, "<null>"}, {future, past}, {past, past}}) {
    TempDir dir;
    std::string db = dir / "c.db";
    auto t = SeedPendingThread(db);
    ExecSql(db, "INSERT INTO leases (thread_id, agent_id, lease_token, claimed_at, expires_at, released_at) VALUES (?, 'old', 'lease_old', ?, ?, ?)",
            {t.thread_id, StoredTimeFromNow(-900), expires, released});
    auto r = Inbox(db, {"claim", "--agent", "worker", "--thread", t.thread_id, "--lease-seconds", "120"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto lease = Query(db, "SELECT agent_id, lease_token != 'lease_old', released_at FROM leases");
    ASSERT_EQ(lease.size(), 1u);
    EXPECT_EQ(lease[0], (std::vector<std::string>{"worker", "1", "<null>"}));
    EXPECT_EQ(LeaseSpan(db, t.thread_id, "claimed_at"), "120");
  }
}

TEST(Claim, LeaseTooLongForTheStoredTimeFormIsRefused) {
  TempDir dir;
  std::string db = dir / "c.db";
  auto t = SeedPendingThread(db);
  const std::string before = ThreadFootprint(db, t.thread_id);
  for (const std::string seconds : {"400000000000", "9223372036854775807"}) {
    auto r = Inbox(db, {"claim", "--agent", "worker", "--thread", t.thread_id, "--lease-seconds", seconds});
    EXPECT_EQ(r.exit_code, 30) << seconds;
    EXPECT_EQ(r.err, "invalid input: lease-seconds " + seconds + " is too large\n");
  }
  EXPECT_EQ(ThreadFootprint(db, t.thread_id), before);
  // A lease of a thousand years is long, but still held and usable.
  ASSERT_EQ(Inbox(db, {"claim", "--agent", "worker", "--thread", t.thread_id, "--lease-seconds", "31536000000"})
                .exit_code,
            0);
  auto r = Inbox(db, {"renew", "--agent", "worker", "--thread", t.thread_id, "--lease-seconds", "31536000000"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(Renew, IssuesNewTokenAndExpiryFromNow) {
  TempDir dir;
  std::string db = dir / "c.db";
  auto t = SeedPendingThread(db);
  auto claim = Inbox(db, {"claim", "--json", "--agent", "worker", "--thread", t.thread_id});
  ASSERT_EQ(claim.exit_code, 0) << claim.err;
  ExecSql(db, "UPDATE threads SET status = 'blocked' WHERE thread_id = ?", {t.thread_id});
  const std::string claimed_at = QueryScalar(db, "SELECT claimed_at FROM leases");
  const std::string old_token = claim.Json()["data"]["message"]["payload_json"]["lease_token"];

  // A shorter renewal moves the expiry earlier than the claim's 900 seconds.
  auto r = Inbox(db, {"renew", "--json", "--thread", t.thread_id, "--agent", "worker", "--lease-seconds", "30"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto j = r.Json();
  EXPECT_EQ(j["command"], "renew");
  const auto& message = j["data"]["message"];
  const auto& thread = j["data"]["thread"];
  EXPECT_EQ(message["kind"], "event");
  EXPECT_EQ(message["summary"], "lease renewed");
  EXPECT_EQ(message["from_agent"], "worker");
  EXPECT_EQ(message["to_agent"], "worker");
  EXPECT_EQ(message["payload_json"]["lease_seconds"], 30);
  const std::string token = message["payload_json"]["lease_token"];
  EXPECT_TRUE(std::regex_match(token, kLeaseToken));
  EXPECT_NE(token, old_token);
  EXPECT_EQ(thread["status"], "blocked");  // unchanged
  EXPECT_EQ(thread["assigned_to"], "worker");
  EXPECT_EQ(thread["latest_message_id"], message["message_id"]);
  EXPECT_EQ(thread["updated_at"], message["created_at"]);

  auto lease = Query(db, "SELECT agent_id, lease_token, claimed_at, released_at FROM leases");
  EXPECT_EQ(lease[0], (std::vector<std::string>{"worker", token, claimed_at, "<null>"}));
  EXPECT_EQ(QueryScalar(db, "SELECT CAST(round((julianday(expires_at) - julianday('" +
                                message["created_at"].get<std::string>() + "')) * 86400) AS INTEGER) FROM leases"),
            "30");
  EXPECT_EQ(QueryScalar(db, "SELECT payload_json FROM messages WHERE message_id='" +
                                message["message_id"].get<std::string>() + "'"),
            "{\"lease_seconds\":30,\"lease_token\":\"" + token + "\"}");
  auto events = Query(db, "SELECT message_id, summary FROM events WHERE event_type='thread_renewed'");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (std::vector<std::string>{message["message_id"], "lease renewed"}));

  auto text = Inbox(db, {"--agent", "worker", "renew", "--thread", t.thread_id});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "renewed lease on thread " + t.thread_id + "\n");
  EXPECT_EQ(LeaseSpan(db, t.thread_id, "(SELECT max(created_at) FROM messages)"), "900");
}

TEST(Renew, RefusalsLeaveNoTrace) {
  struct Case {
    std::string name, status;
    std::vector<std::string> lease;  // agent, expires_at, released_at
    int exit;
    std::string code, message;
  };
  const std::string future = StoredTimeFromNow(600), past = StoredTimeFromNow(-1);
  const std::vector<Case> cases = {
      // No "lease conflict: " prefix here, unlike claim.
      {"another agent holds it", "claimed", {"other", future, "<null>"}, 20, "lease_conflict",
       "thread already claimed by another worker: other holds its lease until " + ShownToTheSecond(future)},
      {"never claimed", "pending", {}, 30, "invalid_state", "no active lease"},
      {"expired", "in_progress", {"worker", past, "<null>"}, 30, "invalid_state", "no active lease"},
      {"released", "blocked", {"worker", future, past}, 30, "invalid_state", "no active lease"},
      {"terminal", "done", {"worker", future, "<null>"}, 30, "invalid_state", "invalid state: thread %s is already terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string db = dir / "c.db";
    auto t = SeedThreadWithLease(db, c.status, c.lease);
    const std::string before = ThreadFootprint(db, t.thread_id);
    ExpectRefused(db, {"renew", "--agent", "worker", "--thread", t.thread_id}, c.exit, c.code,
                  WithThreadId(c.message, t.thread_id));
    EXPECT_EQ(ThreadFootprint(db, t.thread_id), before);
  }
}

// The whole road of a lease that runs out in real time: the holder can no
// longer renew, and the thread cannot be claimed again because it is no
// longer pending.
TEST(Renew, ExpiredLeaseEndsTheHoldButNotTheClaim) {
  TempDir dir;
  std::string db = dir / "c.db";
  auto t = SeedPendingThread(db);
  ASSERT_EQ(Inbox(db, {"claim", "--agent", "worker", "--thread", t.thread_id, "--lease-seconds", "1"}).exit_code, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto renew = Inbox(db, {"renew", "--agent", "worker", "--thread", t.thread_id});
  EXPECT_EQ(renew.exit_code, 30);
  EXPECT_EQ(renew.err, "no active lease\n");
  for (const std::string agent : {"worker", "other"}) {
    auto claim = Inbox(db, {"claim", "--agent", agent, "--thread", t.thread_id});
    EXPECT_EQ(claim.exit_code, 30);
    EXPECT_EQ(claim.err, "invalid state: thread " + t.thread_id + " is not pending\n");
  }
  EXPECT_EQ(QueryScalar(db, "SELECT released_at IS NULL FROM leases"), "1") << "expiry releases nothing";
}

TEST(Claim, SixteenWorkersRaceForOneThread) {
  TempDir dir;
  std::string db = dir / "c.db";
  auto t = SeedPendingThread(db);
  std::vector<std::string> agents;
  for (int i = 0; i < 16; ++i) agents.push_back(std::string("w") + std::to_string(i));
  std::vector<Background> workers;
  for (const auto& agent : agents)
    workers.push_back(Start(kInbox, {"--db", db, "claim", "--agent", agent, "--thread", t.thread_id}));
  int winners = 0;
  std::string winner;
  for (int i = 0; i < 16; ++i) {
    auto r = Finish(workers[i]);
    if (r.exit_code == 0) {
      ++winners;
      winner = agents[i];
      EXPECT_EQ(r.out, "claimed thread " + t.thread_id + "\n");
    } else {
      EXPECT_TRUE(r.exit_code == 20 || r.exit_code == 30) << r.exit_code << ": " << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM leases WHERE released_at IS NULL"), "1");
  EXPECT_EQ(QueryScalar(db, "SELECT agent_id FROM leases"), winner);
  EXPECT_EQ(QueryScalar(db, "SELECT status || ':' || assigned_to FROM threads"), "claimed:" + winner);
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM messages WHERE summary = 'thread claimed'"), "1");
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM events WHERE event_type = 'thread_claimed'"), "1");
}

}  // namespace
}  // namespace e2e
