// How long `wait-reply --keep-lease` keeps a lease, with real processes: it
// renews for the length of the lease the worker holds (or --lease-seconds),
// so a worker that dies while it waits is seen as gone once that short
// lease runs out, not a quarter of an hour later.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

#include "fixtures.h"
#include "engine.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Polls `check` every 100 ms for up to half a minute.
template <class Check>
bool Within(Check check) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return check();
}

TEST(InboxKeepLease, RenewsForTheLengthOfTheLeaseItHolds) {
  struct Case {
    std::string name;
    std::string claim_seconds;
    std::optional<std::string> renew_seconds;  // an `inbox renew` before the wait
    std::optional<std::string> wait_seconds;   // --lease-seconds of the wait
    std::string renewed_for;
  } cases[] = {
      {"as long as the claim", "3", std::nullopt, std::nullopt, "3"},
      {"as long as the latest renewal", "3", "5", std::nullopt, "5"},
      {"as asked", "3", std::nullopt, "4", "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    const std::string& db = f.db;
    MustVantry(db, {"task", "add", "--run", "r", "--task", "a", "--title", "A", "--default-to", "w1"});
    MustVantry(db, {"dispatch", "--run", "r", "--task", "a"});
    const std::string thread = QueryScalar(db, "SELECT thread_id FROM task_attempts WHERE task_id = 'a'");
    auto claimed = Inbox(db, {"--agent", "w1", "claim", "--thread", thread, "--lease-seconds", c.claim_seconds});
    ASSERT_EQ(claimed.exit_code, 0) << claimed.err;
    if (c.renew_seconds) {
      auto renewed = Inbox(db, {"--agent", "w1", "renew", "--thread", thread, "--lease-seconds", *c.renew_seconds});
      ASSERT_EQ(renewed.exit_code, 0) << renewed.err;
    }
    const std::string cursor = QueryScalar(db, "SELECT max(event_id) FROM events");
    std::vector<std::string> args{"--db", db, "--agent", "w1", "wait-reply", "--thread", thread, "--keep-lease",
                                  "--timeout-seconds", "120"};
    if (c.wait_seconds) args.insert(args.end(), {"--lease-seconds", *c.wait_seconds});
    auto waiter = Start(kInbox, args);

    // The wait renews once a third of the lease is left, for the same length.
    const std::string first_renewal =
        std::string("SELECT ") +
        (OnPostgres() ? "payload_json::jsonb ->> 'lease_seconds'" : "json_extract(payload_json, '$.lease_seconds')") +
        " FROM events WHERE event_type = 'thread_renewed' AND event_id > " + cursor + " ORDER BY event_id LIMIT 1";
    const bool renewed = Within([&] { return !QueryScalar(db, first_renewal).empty(); });
    if (!renewed) kill(waiter.pid, SIGKILL);
    ASSERT_TRUE(renewed) << Finish(waiter).err;
    EXPECT_EQ(QueryScalar(db, first_renewal), c.renewed_for);

    // The worker dies while it waits: once its last renewal runs out the
    // leader sees the task stalled.
    ASSERT_EQ(kill(waiter.pid, SIGKILL), 0);
    EXPECT_EQ(Finish(waiter).exit_code, 128 + SIGKILL);
    RunResult stalled;
    EXPECT_TRUE(Within([&] {
      stalled = Vantry(db, {"stalled", "--run", "r"});
      return stalled.exit_code == 0;
    })) << stalled.out << stalled.err;
    EXPECT_EQ(stalled.out.substr(0, stalled.out.find("\tlease expired at ")), "a\tw1") << stalled.out;
  }
}

}  // namespace
}  // namespace e2e
