#include <gtest/gtest.h>

#include "base/poll.h"
#include "base/time.h"
#include "db/sqlite/sqlite.h"
#include "store/inbox/inbox_store.h"
#include "store/sql_text.h"
#include "store/store_test_fixture.h"

namespace store {
namespace {

// Stored times drop trailing fraction zeros, so raw text comparison misorders
// times within one second; the sortable form must order them as times.
TEST(SortableTime, OrdersStoredTimesAsTimes) {
  auto opened = db::OpenSqlite(":memory:");
  ASSERT_TRUE(opened) << opened.error().message;
  db::Db db = std::move(*opened);
  auto stmt = db.Prepare("SELECT (SELECT " + SortableTimeSql("a") + " FROM (SELECT ? AS a)) < (SELECT " +
                         SortableTimeSql("b") + " FROM (SELECT ? AS b))");
  ASSERT_TRUE(stmt) << stmt.error().message;
  auto before = [&](const Time& a, const Time& b) {
    stmt->Reset();
    stmt->BindAll(FormatTime(a), FormatTime(b));
    auto row = stmt->Step();
    EXPECT_TRUE(row && *row);
    return stmt->Int(0) == 1;
  };
  const Time base = ParseTime("2026-03-19T08:45:05Z");
  const std::vector<std::pair<Time, Time>> ordered = {
      {base, Time{base.seconds, 500000000}},                          // "...05Z" < "...05.5Z"
      {Time{base.seconds, 50000000}, Time{base.seconds, 500000000}},  // ".05" < ".5"
      {Time{base.seconds, 1}, Time{base.seconds, 10}},
      {Time{base.seconds, 999999999}, base.AddSeconds(1)},
      {ParseTime("0999-12-31T23:59:59.9Z"), ParseTime("2026-01-01T00:00:00Z")},
      {base, ParseTime("9999-12-31T23:59:59.999999999Z")},
  };
  for (const auto& [a, b] : ordered) {
    EXPECT_TRUE(before(a, b)) << FormatTime(a) << " < " << FormatTime(b);
    EXPECT_FALSE(before(b, a)) << FormatTime(b) << " < " << FormatTime(a);
    EXPECT_FALSE(before(a, a)) << FormatTime(a);
  }
}

// A waiting worker renews for as long as the lease it holds was granted:
// the length the claim or the latest renewal asked for, as the lease keeps
// it; a lease that keeps none (its issuing message was gone when the
// length moved into the lease) counts from its claim to its expiry, in
// whole seconds rounded up.
TEST_F(StoreDbTest, TheGrantedLengthIsThatOfTheLatestClaimOrRenewal) {
  InboxStore inbox(db_);
  ASSERT_TRUE(inbox.Send({"t1", "", "", "s", "lead", "w1", "task", "", "", "", "", {}}));
  struct Step {
    std::string name, sql;  // a renewal when sql is empty
    int64_t seconds, granted;
  } steps[] = {
      {"claim", "", 7, 7},
      {"renewal", "", 11, 11},
      {"renewal to the default", "", 0, kDefaultLeaseSeconds},
      {"length not kept",
       "UPDATE leases SET lease_seconds = NULL, expires_at = strftime('%Y-%m-%dT%H:%M:%SZ', claimed_at, "
       "'+5 seconds')",
       0, 5},
      {"fraction of a second over",
       "UPDATE leases SET expires_at = strftime('%Y-%m-%dT%H:%M:%S.25Z', claimed_at, '+5 seconds')", 0, 6},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.name == "claim") {
      ASSERT_TRUE(inbox.ClaimThread(Context::Background(), {"t1", "w1", s.seconds}));
    } else if (s.sql.empty()) {
      ASSERT_TRUE(inbox.RenewLease({"t1", "w1", s.seconds}));
    } else {
      Exec("UPDATE leases SET claimed_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now')");
      Exec(s.sql);
    }
    auto lease = ReadActiveLease(db_, "t1", "w1", NowUtc());
    ASSERT_TRUE(lease) << lease.error().message;
    EXPECT_EQ(LeaseSecondsGranted(*lease), s.granted);
  }
}

}  // namespace
}  // namespace store
