// What only a database on a server has: connection failures, the programs'
// names on the server, and an outage of the server in the middle of a run.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "board_fixture.h"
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

// The programs' connections to the test database, for a test that waits
// until its waiting processes are connected.
std::string Clients(const std::string& db) {
  return QueryScalar(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                         " AND application_name IN ('inbox', 'vantry')");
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

void WaitForClients(const std::string& db, int count) {
  for (int i = 0; i < 400 && std::stoi(Clients(db)) < count; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(std::stoi(Clients(db)), count);
}

// The database but for the runs' rows, whose updated_at a waiting leader's
// reconcile rewrites every cycle.
std::string SnapshotBesideRuns(const std::string& db) {
  const std::string all = DatabaseSnapshot(db);
  const size_t runs = all.find("\nruns:\n"), next = all.find("\ntask_attempts:\n");
  if (runs == std::string::npos || next == std::string::npos || next < runs) return all;
  return all.substr(0, runs) + all.substr(next);
}

void Reviewed(const std::string& db, const std::string& role) {
  const std::string thread = FetchThread(db, role);
  MustInbox(db, {"claim", "--agent", role, "--thread", thread});
  MustInbox(db, {"done", "--agent", role, "--thread", thread, "--summary", "reviewed", "--body",
                 R"({"reviewer_role":")" + role + R"(","findings":[]})"});
}

// A restart of the server in the middle of a run: commands that need it
// while it is down fail clearly and write nothing; every wait waits it out
// and wakes for what happens after; a wait whose time ends while it is
// down times out as it would have with the server up.
TEST(PostgresOutage, CommandsDuringARestartFailClearlyWaitsWaitItOutAndNothingIsLostOrHalfWritten) {
  if (RestartableCluster().empty()) GTEST_SKIP() << "needs a test cluster it may restart";
  DispatchedFixture f("w");
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "b", "--title", "B", "--default-to", "w",
                    "--depends-on", "a"});
  MustInbox(f.db, {"claim", "--agent", "w", "--thread", f.thread});
  MustVantry(f.db, {"reconcile", "--run", "r"});
  MustVantry(f.db, {"council", "start", "--run", "c", "--target", "Speed up the API", "--mode", "review"});
  // The leader and the workers wait through the outage; a worker is in the
  // middle of its work.
  std::vector<Background> waits;
  waits.push_back(Start(kVantry, {"--db", f.db, "wait", "--run", "r", "--after-event", MaxEvent(f.db), "--for",
                                  "task_done", "--timeout-seconds", "120"}));
  waits.push_back(Start(kInbox, {"--db", f.db, "watch", "--agent", "w", "--status", "done", "--timeout-seconds",
                                 "120"}));
  waits.push_back(Start(kInbox, {"--db", f.db, "--agent", "lead", "wait-reply", "--thread", f.thread,
                                 "--after-event", MaxEvent(f.db), "--timeout-seconds", "120"}));
  waits.push_back(Start(kVantry, {"--db", f.db, "council", "wait", "--run", "c", "--timeout-seconds", "120"}));
  auto short_wait = Start(kInbox, {"--db", f.db, "watch", "--agent", "nobody", "--timeout-seconds", "3"});
  WaitForClients(f.db, 5);
  const std::string before = SnapshotBesideRuns(f.db);

  ASSERT_EQ(RunTool(ServerCommand("stop-server")).exit_code, 0);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"update", "--agent", "w", "--thread", f.thread, "--status", "in_progress", "--summary", "half"},
           {"send", "--from", "lead", "--to", "w", "--subject", "lost?"}}) {
    auto r = Inbox(f.db, args);
    EXPECT_EQ(r.exit_code, 50) << r.out << r.err;
    EXPECT_NE(r.err.find("connect to postgresql:///"), std::string::npos) << r.err;
  }
  auto during = Vantry(f.db, {"dispatch", "--run", "r", "--task", "b"});
  EXPECT_EQ(during.exit_code, 50) << during.out << during.err;
  // Its time ended while the server was away: a time-out, not a failure.
  auto timed_out = Finish(short_wait);
  EXPECT_EQ(timed_out.exit_code, 10) << timed_out.out << timed_out.err;
  EXPECT_EQ(timed_out.err, "no matching work before watch timeout\n");

  ASSERT_EQ(RunTool(ServerCommand("start-server")).exit_code, 0);
  EXPECT_EQ(SnapshotBesideRuns(f.db), before);
  EXPECT_EQ(Describe(CheckInvariants(f.db)), "");
  // The run goes on where it was, and each wait wakes for what comes now.
  MustInbox(f.db, {"done", "--agent", "w", "--thread", f.thread, "--summary", "ok"});
  for (const std::string role : {"architecture-reviewer", "implementation-reviewer", "risk-reviewer"})
    Reviewed(f.db, role);
  const std::vector<std::string> woke{"\ttask_done\ta\t", "watch woke on thread " + f.thread,
                                      "reply received on thread " + f.thread,
                                      "all council reviewers completed for run c"};
  for (size_t i = 0; i < waits.size(); ++i) {
    auto r = Finish(waits[i]);
    EXPECT_EQ(r.exit_code, 0) << waits[i].command << ": " << r.out << r.err;
    EXPECT_NE(r.out.find(woke[i]), std::string::npos) << waits[i].command << ": " << r.out;
  }
  MustVantry(f.db, {"dispatch", "--run", "r", "--task", "b"});
  EXPECT_EQ(QueryScalar(f.db, "SELECT status FROM tasks WHERE task_id = 'b'"), "dispatched");
}

// The board through a restart of its server: its pages hear that it is
// reconnecting, requests meanwhile are answered 503, and once the server is
// back the pages are told to read again, requests are answered from new
// connections (none that broke is reused) and commits reach the pages.
TEST(PostgresOutage, TheBoardSaysReconnectingAndUpdatesTheOpenPagesOnceTheServerIsBack) {
  if (RestartableCluster().empty()) GTEST_SKIP() << "needs a test cluster it may restart";
  DispatchedFixture f("w");
  BoardProcess board(f.db);
  const std::string generation = GenerationOf(Get(board, "/runs/r")->body);
  ASSERT_FALSE(generation.empty());
  EventStream page(board, "/events?since=" + generation);
  ASSERT_TRUE(page.WaitFor("retry: 2000\n\n")) << page.Text();
  ASSERT_EQ(Get(board, "/api/runs/r")->status, 200);

  ASSERT_EQ(RunTool(ServerCommand("stop-server")).exit_code, 0);
  EXPECT_TRUE(page.WaitFor("event: status\ndata: reconnecting\n\n")) << page.Text();
  auto during = Get(board, "/api/runs/r");
  EXPECT_EQ(during->status, 503) << during->body;
  EXPECT_NE(during->body.find("\"code\": \"internal_error\""), std::string::npos) << during->body;
  // A page opened meanwhile hears it at once.
  EventStream late(board, "/events?since=" + generation);
  EXPECT_TRUE(late.WaitFor("event: status\ndata: reconnecting\n\n")) << late.Text();

  ASSERT_EQ(RunTool(ServerCommand("start-server")).exit_code, 0);
  EXPECT_TRUE(page.WaitFor("event: status\ndata: live\n\nevent: change\ndata: ")) << page.Text();
  EXPECT_TRUE(late.WaitFor("event: status\ndata: live\n\n")) << late.Text();
  for (const char* path : {"/api/runs/r", "/runs/r", "/"}) {
    auto again = Get(board, path);
    EXPECT_EQ(again->status, 200) << path << ": " << again->body;
  }
  // A commit after the restart reaches the open page.
  const size_t seen = page.Text().size();
  MustInbox(f.db, {"claim", "--agent", "w", "--thread", f.thread});
  EXPECT_TRUE(page.WaitFor("event: change\ndata: ", seen)) << page.Text();
  EXPECT_EQ(board.Stop(SIGTERM).exit_code, 0);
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
// pooler would): the wait connects again and goes on from its cursor, and
// still sees the task finish.
TEST(Postgres, AWaitWhoseConnectionTheServerDropsConnectsAgainAndGoesOn) {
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
