// Trimming history with real processes: `vantry prune` removes the rows of
// finished runs and their threads, `inbox prune` old closed threads outside
// runs. Each removes exactly what it reports, row for row against counts
// taken before, leaves every other run and thread whole, refuses open work
// without writing, and a dry run reports the same counts and writes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "inbox_cli_helpers.h"
#include "engine.h"

namespace e2e {
namespace {

using Counts = std::map<std::string, int>;

int Count(const std::string& db, const std::string& table, const std::string& where = "1 = 1") {
  return std::stoi(QueryScalar(db, "SELECT count(*) FROM " + table + " WHERE " + where));
}

// Per table, the rows that belong to an owner: those keyed by its run id
// (`run`, an SQL value) and those of its threads (`threads`, a SELECT of
// thread ids) with everything that hangs off them.
Counts RowsOf(const std::string& db, const std::string& run, const std::string& threads) {
  const std::string by_run = "run_id = " + run;
  const std::string in_threads = "thread_id IN (" + threads + ")";
  Counts out;
  for (const char* table :
       {"runs", "tasks", "task_dependencies", "task_attempts", "attempt_landings", "run_landings", "run_remotes",
        "run_scopes", "task_paths", "run_onto_branches", "run_verify_commands", "task_verify_commands", "notify_cursors", "notify_outbox",
        "council_runs", "council_reviewers", "council_findings", "council_groups", "council_inputs",
        "council_reports"})
    out[table] = Count(db, table, by_run);
  for (const char* table : {"threads", "messages", "thread_reads", "leases"}) out[table] = Count(db, table, in_threads);
  out["artifacts"] = Count(db, "artifacts", "message_id IN (SELECT message_id FROM messages WHERE " + in_threads + ")");
  out["events"] = Count(db, "events", by_run + " OR " + in_threads);
  return out;
}
Counts RunRows(const std::string& db, const std::string& run) {
  return RowsOf(db, "'" + run + "'", "SELECT thread_id FROM threads WHERE run_id = '" + run + "'");
}
Counts ThreadRows(const std::string& db, const std::string& thread) {
  return RowsOf(db, "NULL", "SELECT '" + thread + "'");
}

// Every table of the schema with its number of rows.
Counts AllRows(const std::string& db) {
  Counts out;
  for (const auto& t : SchemaTables(db)) out[t] = Count(db, t);
  return out;
}

Counts Plus(Counts a, const Counts& b, int sign = 1) {
  for (const auto& [table, rows] : b) a[table] += sign * rows;
  return a;
}
Counts Minus(const Counts& a, const Counts& b) { return Plus(a, b, -1); }
Counts NonZero(Counts c) {
  std::erase_if(c, [](const auto& entry) { return entry.second == 0; });
  return c;
}

Counts Removed(const nlohmann::json& removed) {
  Counts out;
  for (const auto& [table, rows] : removed.items()) out[table] = rows.get<int>();
  return out;
}

// A database in the fixture's repository holding finished runs, and
// threads outside any run.
struct History : RepoFixture {
  // A done run for `worker`: code work "a" with an artifact and the
  // worker's read cursor, landed; then "b", which waited for it. A council's
  // rows are written under the run's id directly: the prune takes them by
  // the run id like the rest.
  void FinishedRun(const std::string& run, const std::string& worker) {
    MustVantry(db, {"run", "init", "--run", run, "--goal", "g", "--verify", "true"});
    MustVantry(db, {"task", "add", "--run", run, "--task", "a", "--title", "A", "--default-to", worker,
                    "--acceptance-json", R"({"writes_code":true})"});
    MustVantry(
        db, {"task", "add", "--run", run, "--task", "b", "--title", "B", "--default-to", worker, "--depends-on", "a"});
    MustVantry(db, {"dispatch", "--run", run, "--task", "a", "--repo-path", repo, "--strict-worktree"});
    CommitFile(WorktreeOf(run), "a.txt", run + "\n", "Work on a");
    Finish(run, "a", worker);
    MustVantry(db, {"land", "--run", run});
    MustVantry(db, {"dispatch", "--run", run, "--task", "b"});
    Finish(run, "b", worker);
    MustVantry(db, {"reconcile", "--run", run});
    ASSERT_EQ(QueryScalar(db, "SELECT status FROM runs WHERE run_id = '" + run + "'"), "done");
    // A notifier told of the run's end: its cursor and what it sent.
    MustVantry(db, {"notify", "--run", run, "--exec", "true"});
    for (const auto& [table, values] : std::vector<std::pair<std::string, std::string>>{
             {"council_runs", "'review', 'text', 'json', 0, '1', '1'"},
             {"council_reviewers", "'critic', 'a', 'done'"},
             {"council_findings", "'critic', 'f1', 't', 's', 'p', 'r', 'high', '[]', '{}'"},
             {"council_groups", "'g1', 'p', 'adopt', 1, '[]', '[]', '', '[]', '[]'"},
             {"council_inputs", "'prompt', '', '', '', '1', '1'"},
             {"council_reports", "'[]', '{}', '', '1', '1'"},
             {"run_remotes", "'origin'"},
             {"run_scopes", "'src/**', 'warn'"},
             {"task_paths", "'a', 'src/**', 0, '', '1'"},
             {"run_onto_branches", "'main'"}})
      ShellSql(db, "INSERT INTO " + table + " VALUES ('" + run + "', " + values + ")");
  }
  // The worker claims the task's thread, reads it and reports done with an
  // artifact.
  void Finish(const std::string& run, const std::string& task, const std::string& worker) {
    const std::string thread = QueryScalar(
        db, "SELECT thread_id FROM task_attempts WHERE run_id = '" + run + "' AND task_id = '" + task + "'");
    MustInbox(db, {"--agent", worker, "claim", "--thread", thread});
    MustInbox(db, {"--agent", worker, "show", "--thread", thread, "--mark-read"});
    MustInbox(db, {"--agent", worker, "done", "--thread", thread, "--summary", "finished", "--artifact", "notes.md"});
  }
  std::string WorktreeOf(const std::string& run) const {
    return QueryScalar(db, "SELECT worktree_path FROM task_attempts WHERE run_id = '" + run + "' AND task_id = 'a'");
  }
  // A thread from lead to `worker` outside any run, closed as `verb` (done,
  // fail, cancel) after a read and a claim; empty `verb` leaves it open.
  std::string Thread(const std::string& worker, const std::string& verb) {
    std::string thread = SendThread(db, {"--from", "lead", "--to", worker, "--subject", "s", "--artifact", "brief.md"});
    MustInbox(db, {"--agent", worker, "claim", "--thread", thread});
    MustInbox(db, {"--agent", worker, "show", "--thread", thread, "--mark-read"});
    if (verb == "cancel") MustInbox(db, {"--agent", "lead", "cancel", "--thread", thread});
    if (verb == "done" || verb == "fail")
      MustInbox(db, {"--agent", worker, verb, "--thread", thread, "--summary", "x"});
    return thread;
  }
  // Sets when a run or thread last changed, `ago` as sqlite's modifiers
  // say it ("-10 days").
  void LastChanged(const std::string& table, const std::string& key, const std::string& id, const std::string& ago) {
    ShellSql(db, "UPDATE " + table + " SET updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '" + ago + "') WHERE " +
                     key + " = '" + id + "'");
  }
};

TEST(Prune, ADoneRunGoesRowForRowAndEverythingElseStays) {
  History f;
  f.FinishedRun("old", "w1");
  f.FinishedRun("keep", "w2");
  const std::string thread = f.Thread("w3", "done");
  const Counts old_rows = RunRows(f.db, "old"), keep_rows = RunRows(f.db, "keep");
  const Counts thread_rows = ThreadRows(f.db, thread), all_rows = AllRows(f.db);
  // The run has rows in every table of the schema, so every one is checked.
  ASSERT_EQ(old_rows.size(), all_rows.size());
  for (const auto& [table, rows] : old_rows) {
    EXPECT_TRUE(all_rows.count(table)) << table;
    EXPECT_GT(rows, 0) << table;
  }
  const std::string worktree = f.WorktreeOf("old");

  // A dry run counts what would go and writes nothing.
  const std::string before = DatabaseSnapshot(f.db);
  auto dry = Vantry(f.db, {"prune", "--run", "old", "--dry-run", "--json"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(DatabaseSnapshot(f.db), before);
  EXPECT_EQ(dry.Json()["data"]["dry_run"], true);
  EXPECT_EQ(Removed(dry.Json()["data"]["runs"][0]["removed"]), old_rows);

  auto pruned = Vantry(f.db, {"prune", "--run", "old", "--json"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  const auto data = pruned.Json()["data"];
  ASSERT_EQ(data["runs"].size(), 1u);
  EXPECT_EQ(data["runs"][0]["run_id"], "old");
  EXPECT_EQ(Removed(data["runs"][0]["removed"]), old_rows);
  EXPECT_EQ(Removed(data["removed"]), old_rows);
  EXPECT_EQ(data["refused"].size(), 0u);
  // The worktree is named and left as it is.
  EXPECT_EQ(data["runs"][0]["worktrees"], nlohmann::json::array({worktree}));
  EXPECT_TRUE(Exists(worktree + "/a.txt"));

  for (const auto& [table, rows] : RunRows(f.db, "old")) EXPECT_EQ(rows, 0) << table;
  EXPECT_EQ(RunRows(f.db, "keep"), keep_rows);
  EXPECT_EQ(ThreadRows(f.db, thread), thread_rows);
  EXPECT_EQ(AllRows(f.db), Minus(all_rows, old_rows));

  // The run is gone: naming it again is not found. The text names each
  // table that lost rows, then the worktrees left on disk.
  EXPECT_EQ(Vantry(f.db, {"prune", "--run", "old"}).exit_code, 40);
  const std::string keep_worktree = f.WorktreeOf("keep");
  auto text = Vantry(f.db, {"prune", "--run", "keep"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "pruned run keep (done): artifacts=2 thread_reads=2 leases=2 events=" +
                          std::to_string(keep_rows.at("events")) +
                          " messages=" + std::to_string(keep_rows.at("messages")) +
                          " threads=2 notify_outbox=1 notify_cursors=1 attempt_landings=1 run_landings=1 run_remotes=1 run_onto_branches=1 run_verify_commands=1"
                " task_verify_commands=2 run_scopes=1 task_paths=1 task_attempts=2 task_dependencies=1 tasks=2"
                          " council_findings=1 council_groups=1 council_reviewers=1 council_reports=1"
                          " council_inputs=1 council_runs=1 runs=1\n"
                          "worktree left on disk: " +
                          keep_worktree + "\n");
  auto none = Vantry(f.db, {"prune", "--finished-before", "0s"});
  EXPECT_EQ(none.exit_code, 10) << none.out << none.err;
  EXPECT_EQ(ThreadRows(f.db, thread), thread_rows);
}

TEST(Prune, OpenWorkIsRefusedAndLeftWhole) {
  History f;
  f.FinishedRun("done", "w1");
  MustVantry(f.db, {"run", "init", "--run", "open", "--goal", "g"});
  MustVantry(f.db, {"task", "add", "--run", "open", "--task", "a", "--title", "A", "--default-to", "w2"});
  MustVantry(f.db, {"dispatch", "--run", "open", "--task", "a"});
  const std::string thread = QueryScalar(f.db, "SELECT thread_id FROM task_attempts WHERE run_id = 'open'");
  MustInbox(f.db, {"--agent", "w2", "claim", "--thread", thread});
  const std::string refused_running =
      "invalid state: run open is running; only done or cancelled runs are pruned (vantry cancel --run open ends "
      "it)";
  const std::string refused_attempt = "invalid state: run open has an open attempt: open/a attempt 1, thread " +
                                      thread + " is claimed; only finished work is pruned";
  struct Case {
    std::string run_status;  // what the run's row says; its attempt's thread stays claimed
    std::string message;
  } cases[] = {{"running", refused_running}, {"done", refused_attempt}, {"cancelled", refused_attempt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_status);
    ShellSql(f.db, "UPDATE runs SET status = '" + c.run_status + "' WHERE run_id = 'open'");
    const std::string before = DatabaseSnapshot(f.db);
    for (const auto& mode : std::vector<std::string>{"--dry-run", "--vacuum"}) {
      auto r = Vantry(f.db, {"prune", "--run", "open", mode});
      EXPECT_EQ(r.exit_code, 30) << r.out;
      EXPECT_EQ(r.err, c.message + "\n");
    }
    EXPECT_EQ(DatabaseSnapshot(f.db), before);
  }

  // By age, a finished run with open work is listed as refused and the
  // others go on.
  const Counts open_rows = RunRows(f.db, "open");
  auto r = Vantry(f.db, {"prune", "--finished-before", "0s", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto data = r.Json()["data"];
  ASSERT_EQ(data["runs"].size(), 1u);
  EXPECT_EQ(data["runs"][0]["run_id"], "done");
  ASSERT_EQ(data["refused"].size(), 1u);
  EXPECT_EQ(data["refused"][0]["run_id"], "open");
  EXPECT_EQ(data["refused"][0]["code"], "invalid_state");
  EXPECT_EQ(data["refused"][0]["message"], refused_attempt);
  EXPECT_EQ(RunRows(f.db, "open"), open_rows);
  // Only the refused one left: its refusal is the answer.
  auto again = Vantry(f.db, {"prune", "--finished-before", "0s"});
  EXPECT_EQ(again.exit_code, 30);
  EXPECT_EQ(again.err, refused_attempt + "\n");
  EXPECT_EQ(RunRows(f.db, "open"), open_rows);
}

TEST(Prune, FinishedBeforeTakesTheRunsFinishedLongerAgo) {
  History f;
  for (const auto& [run, ago] : std::vector<std::pair<std::string, std::string>>{
           {"ten-days", "-10 days"}, {"eight-days", "-8 days"}, {"an-hour", "-1 hour"}}) {
    f.FinishedRun(run, "w");
    f.LastChanged("runs", "run_id", run, ago);
  }
  // Old but not finished: never taken by age.
  MustVantry(f.db, {"run", "init", "--run", "active", "--goal", "g"});
  f.LastChanged("runs", "run_id", "active", "-30 days");
  struct Step {
    std::string age;
    int exit_code;
    std::vector<std::string> pruned;  // oldest first
  } steps[] = {
      {"9d", 0, {"ten-days"}}, {"7d", 0, {"eight-days"}}, {"2h", 10, {}}, {"30m", 0, {"an-hour"}}, {"0s", 10, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.age);
    auto r = Vantry(f.db, {"prune", "--finished-before", s.age, "--json"});
    ASSERT_EQ(r.exit_code, s.exit_code) << r.out << r.err;
    if (s.exit_code != 0) continue;
    std::vector<std::string> pruned;
    const auto data = r.Json()["data"];
    for (const auto& run : data["runs"]) pruned.push_back(run["run_id"]);
    EXPECT_EQ(pruned, s.pruned);
  }
  EXPECT_EQ(QueryScalar(f.db, "SELECT group_concat(run_id) FROM runs"), "active");
}

TEST(Prune, InboxTakesOnlyOldClosedThreadsOutsideRuns) {
  History f;
  f.FinishedRun("r", "w");
  const std::string run_thread = QueryScalar(f.db, "SELECT thread_id FROM threads WHERE run_id = 'r' LIMIT 1");
  struct Case {
    std::string name, verb, ago;
    bool pruned;
  } cases[] = {
      {"old done", "done", "-10 days", true},        {"old failed", "fail", "-10 days", true},
      {"old cancelled", "cancel", "-10 days", true}, {"old and open", "", "-10 days", false},
      {"recently done", "done", "-1 hour", false},
  };
  std::vector<std::string> threads;
  for (const auto& c : cases) {
    threads.push_back(f.Thread("w", c.verb));
    f.LastChanged("threads", "thread_id", threads.back(), c.ago);
  }
  // A thread with no run id at all is outside every run too; a run's
  // thread, however old, goes only with its run.
  const std::string no_run = f.Thread("w", "done");
  ShellSql(f.db, "UPDATE threads SET run_id = '' WHERE thread_id = '" + no_run + "'");
  f.LastChanged("threads", "thread_id", no_run, "-10 days");
  f.LastChanged("threads", "thread_id", run_thread, "-10 days");

  std::map<std::string, Counts> rows;
  for (const auto& t : threads) rows[t] = ThreadRows(f.db, t);
  Counts expected = ThreadRows(f.db, no_run);
  for (size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].pruned) expected = Plus(expected, rows[threads[i]]);
  expected = NonZero(expected);
  const Counts run_rows = RunRows(f.db, "r"), all_rows = AllRows(f.db);

  const std::string before = DatabaseSnapshot(f.db);
  auto dry = Inbox(f.db, {"prune", "--closed-before", "7d", "--dry-run", "--json"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(DatabaseSnapshot(f.db), before);
  EXPECT_EQ(Removed(dry.Json()["data"]["removed"]), expected);

  auto pruned = Inbox(f.db, {"prune", "--closed-before", "7d"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_TRUE(pruned.out.starts_with("pruned 4 closed threads: artifacts=4 thread_reads=4 leases=4 events="))
      << pruned.out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Counts now = ThreadRows(f.db, threads[i]);
    if (cases[i].pruned) {
      for (const auto& [table, n] : now) EXPECT_EQ(n, 0) << table;
    } else {
      EXPECT_EQ(now, rows[threads[i]]);
    }
  }
  EXPECT_EQ(Count(f.db, "threads", "thread_id = '" + no_run + "'"), 0);
  EXPECT_EQ(RunRows(f.db, "r"), run_rows);
  EXPECT_EQ(AllRows(f.db), Minus(all_rows, expected));

  auto again = Inbox(f.db, {"prune", "--closed-before", "7d"});
  EXPECT_EQ(again.exit_code, 10) << again.out << again.err;
}

TEST(Prune, BadFlagsAreRefusedBeforeAnythingIsWritten) {
  History f;
  f.FinishedRun("r", "w");
  const std::string before = DatabaseSnapshot(f.db);
  const std::string missing = f.dir / "missing.db";
  const std::string duration = "must be a duration such as 90s, 10m, 2h or 1h30m, not ";
  struct Case {
    std::string binary;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {kVantry, {"prune"}, "give --run or --finished-before"},
      {kVantry, {"prune", "--dry-run"}, "give --run or --finished-before"},
      {kVantry, {"prune", "--run", "r", "--finished-before", "1d"}, "--run cannot be combined with --finished-before"},
      {kVantry, {"prune", "--run", " "}, "run id is required"},
      {kVantry, {"prune", "--finished-before", "7"}, "finished-before " + duration + "\"7\""},
      {kVantry, {"prune", "--finished-before", "1w"}, "finished-before " + duration + "\"1w\""},
      {kVantry, {"prune", "--finished-before", "-1d"}, "finished-before " + duration + "\"-1d\""},
      {kInbox, {"prune"}, "required flag(s) \"closed-before\" not set"},
      {kInbox, {"prune", "--closed-before", "soon", "--vacuum"}, "closed-before " + duration + "\"soon\""},
  };
  for (const auto& c : cases) {
    for (const std::string& db : {f.db, missing}) {
      std::vector<std::string> args = {"--db", db};
      args.insert(args.end(), c.args.begin(), c.args.end());
      SCOPED_TRACE(CommandLine(c.binary, args));
      auto r = RunProgram(c.binary, args);
      EXPECT_EQ(r.exit_code, 30);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(DatabaseSnapshot(f.db), before);
  EXPECT_FALSE(Exists(missing));
}

TEST(Prune, SpaceGoesBackAsTheFlagsAndTheDatabaseSay) {
  SKIP_ON_SERVER("the size of the database file");
  struct Case {
    std::string auto_vacuum;  // the mode the database was made with
    std::vector<std::string> flags;
    std::string space;
    bool pages_freed;  // the file lost the pruned pages (else they stay free inside it)
  } cases[] = {
      {"NONE", {}, "none", false},
      {"NONE", {"--vacuum"}, "vacuum", true},
      {"INCREMENTAL", {}, "incremental_vacuum", true},
      {"INCREMENTAL", {"--vacuum"}, "vacuum", true},
      {"INCREMENTAL", {"--vacuum", "--dry-run"}, "none", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string db = dir / "coord.db";
    SCOPED_TRACE(c.auto_vacuum + " " + ::testing::PrintToString(c.flags));
    MustInbox(db, {"init"});
    ShellSql(db, "PRAGMA auto_vacuum = " + c.auto_vacuum + "; VACUUM;");
    WriteFile(dir / "body", std::string(2 << 20, 'x'));
    const std::string thread =
        SendThread(db, {"--from", "lead", "--to", "w", "--subject", "s", "--body-file", dir / "body"});
    MustInbox(db, {"--agent", "lead", "cancel", "--thread", thread});
    ShellSql(db, "UPDATE threads SET updated_at = '2020-01-01T00:00:00Z'");
    const std::string mode = QueryScalar(db, "PRAGMA auto_vacuum");
    struct stat before {};
    ASSERT_EQ(stat(db.c_str(), &before), 0);

    std::vector<std::string> args = {"prune", "--closed-before", "1d", "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = Inbox(db, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.Json()["data"]["space"], c.space);
    struct stat after {};
    ASSERT_EQ(stat(db.c_str(), &after), 0);
    EXPECT_EQ(QueryScalar(db, "PRAGMA auto_vacuum"), mode);  // never changed
    if (c.pages_freed) {
      EXPECT_LT(after.st_size, before.st_size - (1 << 20));
      EXPECT_EQ(QueryScalar(db, "PRAGMA freelist_count"), "0");
    } else {
      EXPECT_GE(after.st_size, before.st_size);
    }
  }
}

}  // namespace
}  // namespace e2e
