// What only a database on a server has: connection failures, the programs'
// names on the server, and an outage of the server in the middle of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "crash_invariants.h"
#include "engine.h"
#include "fixtures.h"
#include "harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A server nobody listens on: no test cluster is needed to see how the
// programs fail to reach one, and the password never shows.
TEST(Postgres, AServerThatCannotBeReachedIsExit50NamingTheUriWithoutItsPassword) {
  TempDir dir;
  const std::string uri = "postgresql://agent:s3cret@/coord?host=" + dir.path() + "&password=other&sslmode=disable";
  const std::string shown = "postgresql://agent@/coord?host=" + dir.path() + "&sslmode=disable";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {kInbox, "fetch", "--agent", "w"}, {kVantry, "status", "--run", "r"}, {kInbox, "init", "--json"}}) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    rest.insert(rest.begin(), {"--db", uri});
    auto r = RunProgram(args[0], rest);
    SCOPED_TRACE(CommandLine(args[0], rest));
    EXPECT_EQ(r.exit_code, 50);
    const std::string said = r.out.empty() ? r.err : r.Json()["error"]["message"].get<std::string>();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), r.out.empty() ? 1 : 0) << said;
    EXPECT_NE(said.find("connect to " + shown + ": "), std::string::npos) << said;
    EXPECT_EQ(said.find("s3cret"), std::string::npos) << said;
    EXPECT_EQ(said.find("other"), std::string::npos) << said;
  }
}

// The server takes the password (here ignored: the test cluster trusts its
// socket); what the programs print has none.
TEST(Postgres, APasswordInTheUriIsPrintedNowhere) {
  if (!OnPostgres()) GTEST_SKIP() << "needs a test server";
  TempDir dir;
  const std::string uri = DbLocation(dir / "coord.db");
  const std::string with_password = uri + "&password=s3cret";
  auto text = RunProgram(kInbox, {"--db", with_password, "init"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "initialized database: " + uri + "\n");
  auto json = RunProgram(kInbox, {"--db", with_password, "init", "--json"});
  EXPECT_EQ(json.Json()["data"]["db_path"], uri);
  auto where = RunProgram(kVantry, {"where"}, dir.path(), {"COORD_DB=" + with_password});
  EXPECT_EQ(where.out, uri + " (COORD_DB)\n");
}

// libpq is loaded when a command first connects to a server, and only then:
// a command on a SQLite file loads neither it nor the libraries it brings.
TEST(Postgres, OnlyACommandThatReachesAServerLoadsLibpq) {
  TempDir dir;
  const std::vector<std::string> trace = {"LD_DEBUG=libs"};
  const std::string file = "coord.db";  // relative: a SQLite file on either engine's run
  for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {kInbox, {"--version"}},
           {kInbox, {"--db", file, "init"}},
           {kInbox, {"--db", file, "send", "--from", "a", "--to", "b", "--subject", "s"}},
           {kVantry, {"--db", file, "where"}},
           {kVantry, {"--db", file, "status", "--run", "r"}},
       }) {
    auto r = RunProgram(program, args, dir.path(), trace);
    EXPECT_NE(r.err.find("libc.so"), std::string::npos) << "no loader trace: " << r.err;
    EXPECT_EQ(r.err.find("libpq"), std::string::npos) << CommandLine(program, args);
  }
  const std::string uri = "postgresql://agent@/coord?host=" + dir.path() + "&sslmode=disable";
  auto r = RunProgram(kInbox, {"--db", uri, "list"}, dir.path(), trace);
  EXPECT_EQ(r.exit_code, 50);
  EXPECT_NE(r.err.find("libpq.so.5"), std::string::npos) << r.err;
}

// A machine without libpq: COORD_TEST_LIBPQ makes the loader look for a
// file that is not there.
TEST(Postgres, WithoutLibpqAServerTargetFailsSayingWhatToInstallAndSqliteStillWorks) {
  TempDir dir;
  const std::vector<std::string> no_libpq = {"COORD_TEST_LIBPQ=" + (dir / "missing/libpq.so.5")};
  const std::string uri = "postgresql://agent:s3cret@/coord?host=" + dir.path();
  const std::string message = "PostgreSQL support needs libpq (apt-get install libpq5)";
  for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {kInbox, {"init"}},
           {kInbox, {"fetch", "--agent", "w"}},
           {kVantry, {"status", "--run", "r"}},
       }) {
    std::vector<std::string> line = {"--db", uri};
    line.insert(line.end(), args.begin(), args.end());
    SCOPED_TRACE(CommandLine(program, line));
    auto text = RunProgram(program, line, dir.path(), no_libpq);
    EXPECT_EQ(text.exit_code, 50);
    EXPECT_EQ(text.err, message + "\n");
    line.push_back("--json");
    auto json = RunProgram(program, line, dir.path(), no_libpq);
    EXPECT_EQ(json.exit_code, 50);
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(json.Json()["error"]["code"], "internal_error");
    EXPECT_EQ(json.Json()["error"]["message"], message);
  }
  const std::string file = "coord.db";  // relative: a SQLite file on either engine's run
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--db", file, "init"}, {"--db", file, "send", "--from", "a", "--to", "b", "--subject", "s"},
           {"--db", file, "fetch", "--agent", "b"}}) {
    auto r = RunProgram(kInbox, args, dir.path(), no_libpq);
    EXPECT_EQ(r.exit_code, 0) << CommandLine(kInbox, args) << r.err;
  }
}

std::string ServerScript() { return kSourceDir + "/scripts/pg_cluster.sh"; }

// The cluster the suite runs on, when the test may stop and start it (it
// then runs alone: every other test's database is on the same server).
std::string ClusterDir() {
  const char* dir = std::getenv("COORD_TEST_PG_CLUSTER");
  return dir ? dir : "";
}

TEST(PostgresOutage, CommandsDuringARestartFailClearlyAndNothingIsLostOrHalfWritten) {
  if (!OnPostgres() || ClusterDir().empty()) GTEST_SKIP() << "needs a test cluster it may restart";
  DispatchedFixture f("w");
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "b", "--title", "B", "--default-to", "w",
                    "--depends-on", "a"});
  MustInbox(f.db, {"claim", "--agent", "w", "--thread", f.thread});
  MustVantry(f.db, {"reconcile", "--run", "r"});
  // A leader waits through the outage; a worker is in the middle of its work.
  auto waiting = Start(kVantry, {"--db", f.db, "wait", "--run", "r", "--after-event", MaxEvent(f.db),
                                 "--timeout-seconds", "120"});
  std::this_thread::sleep_for(500ms);
  const std::string before = DatabaseSnapshot(f.db);

  ASSERT_EQ(RunTool({"bash", ServerScript(), "stop-server", ClusterDir()}).exit_code, 0);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"update", "--agent", "w", "--thread", f.thread, "--status", "in_progress", "--summary", "half"},
           {"send", "--from", "lead", "--to", "w", "--subject", "lost?"}}) {
    auto r = Inbox(f.db, args);
    EXPECT_EQ(r.exit_code, 50) << r.out << r.err;
    EXPECT_NE(r.err.find("connect to postgresql:///"), std::string::npos) << r.err;
  }
  auto during = Vantry(f.db, {"dispatch", "--run", "r", "--task", "b"});
  EXPECT_EQ(during.exit_code, 50) << during.out << during.err;
  auto waited = Finish(waiting);
  EXPECT_EQ(waited.exit_code, 50) << waited.out << waited.err;
  // Its connection broke, and so did the new one it tried.
  EXPECT_NE(waited.err.find("connect to postgresql:///"), std::string::npos) << waited.err;

  ASSERT_EQ(RunTool({"bash", ServerScript(), "start-server", ClusterDir()}).exit_code, 0);
  EXPECT_EQ(DatabaseSnapshot(f.db), before);
  EXPECT_EQ(Describe(CheckInvariants(f.db)), "");
  // The run goes on where it was.
  MustInbox(f.db, {"done", "--agent", "w", "--thread", f.thread, "--summary", "ok"});
  MustVantry(f.db, {"reconcile", "--run", "r"});
  MustVantry(f.db, {"dispatch", "--run", "r", "--task", "b"});
  EXPECT_EQ(QueryScalar(f.db, "SELECT status FROM tasks WHERE task_id = 'b'"), "dispatched");
}

// Each program shows its name on the server, where a person running the
// team looks for it (pg_stat_activity); a pooler shows its own connections.
TEST(Postgres, ProgramsNameThemselvesOnTheServer) {
  if (!OnPostgres() || ThroughPooler()) GTEST_SKIP() << "needs a server reached directly";
  DispatchedFixture f("w");
  auto waiting = Start(kInbox, {"--db", f.db, "watch", "--agent", "w", "--timeout-seconds", "60"});
  std::string names;
  for (int i = 0; i < 200 && names.find("inbox") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    names = QueryScalar(f.db, "SELECT coalesce(string_agg(application_name, ','), '') FROM pg_stat_activity"
                              " WHERE datname = current_database()");
  }
  EXPECT_NE(names.find("inbox"), std::string::npos) << names;
  MustInbox(f.db, {"send", "--from", "lead", "--to", "w", "--subject", "next"});
  auto woken = Finish(waiting);
  EXPECT_EQ(woken.exit_code, 0) << woken.err;
  EXPECT_NE(woken.out.find("watch woke on thread "), std::string::npos) << woken.out;
}

// The server drops a waiting leader's connection (as a restart or a
// pooler would): nothing of its transaction was saved, so the wait runs
// again on a new connection and still sees the task finish.
TEST(Postgres, ACommandWhoseConnectionBreaksBeforeItsCommitRunsAgain) {
  if (!OnPostgres() || ThroughPooler()) GTEST_SKIP() << "needs a server reached directly";
  DispatchedFixture f("w");
  auto waiting = Start(kVantry, {"--db", f.db, "wait", "--run", "r", "--after-event", MaxEvent(f.db),
                                 "--timeout-seconds", "60"});
  const std::string backends =
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'vantry' AND datname = current_database()";
  for (int i = 0; i < 200 && QueryScalar(f.db, backends) != "1"; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(QueryScalar(f.db, "SELECT pg_terminate_backend(pid) FROM (SELECT pid FROM pg_stat_activity"
                              " WHERE application_name = 'vantry' AND datname = current_database()) AS waiting"),
            "1");
  MustInbox(f.db, {"claim", "--agent", "w", "--thread", f.thread});
  MustInbox(f.db, {"done", "--agent", "w", "--thread", f.thread, "--summary", "ok"});
  auto woken = Finish(waiting);
  EXPECT_EQ(woken.exit_code, 0) << woken.err;
  EXPECT_NE(woken.out.find("task_done"), std::string::npos) << woken.out;
}

}  // namespace
}  // namespace e2e
