// `vantry why`: for a task in each situation a leader meets, the reason it
// gives and the command it proposes; the explanation reads the run in one
// snapshot and writes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "base/strings.h"
#include "engine.h"

namespace e2e {
namespace {

// One run "r" with a task in every situation. Worker w takes the threads.
struct Situations : RunFixture {
  // The order of the steps decides what `why` finds: reconcile runs after every thread but the one
  // of "late" has reached its state, so those tasks are recorded from their threads, while "late"
  // keeps reading dispatched although its thread is done. The two direct SQL changes come last, so
  // no later vantry command in here acts on the expired lease or the cycle.
  Situations() {
    // Each task gets the title "T <id>" and the default worker w; `more` carries extra flags such
    // as --depends-on, appended after the fixed ones.
    auto add = [&](const std::string& task, std::vector<std::string> more = {}) {
      std::vector<std::string> args = {"task", "add", "--run", "r", "--task", task, "--title", "T " + task,
                                       "--default-to", "w"};
      args.insert(args.end(), more.begin(), more.end());
      MustVantry(db, args);
    };
    // Returns the thread the dispatch created, which the worker commands need. No --to is given,
    // so the work goes to the task's default worker, w.
    auto dispatch = [&](const std::string& task) {
      MustVantry(db, {"dispatch", "--run", "r", "--task", task});
      return ThreadOf(db, task);
    };
    // Dispatches first and then claims as w, so callers must not dispatch the same task
    // beforehand.
    auto claim = [&](const std::string& task) {
      const std::string thread = dispatch(task);
      MustInbox(db, {"--agent", "w", "claim", "--thread", thread});
      return thread;
    };
    // These have no dependencies. The ones that stay untouched below, like "fresh", show what a
    // task looks like before its first dispatch; cyc_a and cyc_b get their dependencies only
    // through SQL at the end.
    for (const char* t : {"finished", "working", "asking", "broken", "lost", "waiting", "fresh", "dropped", "cyc_a",
                          "cyc_b", "late"})
      add(t);
    // Each of these waits on a task in a different state (running, failed, cancelled, ready),
    // because the proposed command is aimed at the dependency and not at the waiting task.
    add("after_working", {"--depends-on", "working"});
    add("after_broken", {"--depends-on", "broken"});
    add("after_dropped", {"--depends-on", "dropped"});
    add("after_fresh", {"--depends-on", "fresh"});

    // The nested claim() is an argument, so it runs to its end before `done` is sent: the thread
    // is dispatched and claimed by then.
    MustInbox(db, {"--agent", "w", "done", "--thread", claim("finished"), "--summary", "ok"});
    claim("working");
    MustInbox(db, {"--agent", "w", "update", "--thread", claim("asking"), "--status", "blocked", "--summary",
                   "Which API?"});
    MustInbox(db, {"--agent", "w", "fail", "--thread", claim("broken"), "--summary", "tests fail"});
    // Kept in the member because the lease of exactly this thread is expired by hand below.
    lost_thread = claim("lost");
    // Dispatched but not claimed, so its thread stays pending and there is no worker to report on
    // yet.
    dispatch("waiting");
    MustVantry(db, {"cancel", "--run", "r", "--task", "dropped"});
    MustVantry(db, {"reconcile", "--run", "r"});

    // A worker finished without the leader having looked since.
    MustInbox(db, {"--agent", "w", "done", "--thread", claim("late"), "--summary", "ok"});
    // The worker on "lost" went silent: its lease ran out.
    ShellSql(db, "UPDATE leases SET expires_at = '2020-01-01T00:00:00Z' WHERE thread_id = '" + lost_thread + "'");
    // A cycle as an old database may hold one (adding it is refused now).
    ShellSql(db, "INSERT INTO task_dependencies VALUES ('r', 'cyc_a', 'cyc_b'), ('r', 'cyc_b', 'cyc_a');"
                 "UPDATE tasks SET status = 'planned' WHERE task_id IN ('cyc_a', 'cyc_b')");
  }
  std::string lost_thread;
  // A vantry command line as `why` proposes it for this database.
  std::string Cmd(const std::string& rest) const {
    // Puts --run r last, so a case can append its own flags: Cmd("rescue") + " --task lost" gives
    // `vantry --db <db> rescue --run r --task lost`. The location is shell-quoted because the
    // proposal is meant to be pasted into a shell.
    return "vantry --db " + ShellQuote(DbLocation(db)) + " " + rest + " --run r";
  }
};

TEST(Why, ExplainsEachSituationAndProposesTheCommandThatMovesItOn) {
  Situations s;
  struct Case {
    std::string task, why, next, shows;  // `shows`: a line the explanation holds
  };
  // Built after the fixture, since the database location and the thread id of "late" are known
  // only at run time.
  const std::vector<Case> cases = {
      {"finished", "the task is done", "nothing to do", "lease: none"},
      {"working", "w is working on it", s.Cmd("wait"), "lease: w, expires in "},
      {"asking", "w asks: Which API?", s.Cmd("answer") + " --task asking --body \"...\"",
       "question: Which API? (asked "},
      {"broken", "attempt 1 failed", s.Cmd("retry") + " --task broken --body \"...\"", "attempt 1: w, thread "},
      {"lost", "nobody is working on it: lease expired at 2020-01-01T00:00:00Z", s.Cmd("rescue") + " --task lost",
       "lease: w, expired "},
      {"waiting", "waiting for w to claim its thread", s.Cmd("wait"), "(pending)"},
      {"fresh", "all its dependencies are done; nobody has been given it yet", s.Cmd("dispatch") + " --task fresh",
       "run r: "},
      {"dropped", "the task was cancelled; a retry gives it another attempt", s.Cmd("retry") + " --task dropped",
       "task dropped: cancelled (T dropped)"},
      {"late", "its thread " + ThreadOf(s.db, "late") + " is done, which reconcile records as done; the task still "
                                                          "reads dispatched",
       s.Cmd("reconcile"), "(done)"},
      {"cyc_a", "it is on a dependency cycle (cyc_a -> cyc_b -> cyc_a) and can never start; cancel it or one of the "
                "others",
       s.Cmd("cancel") + " --task cyc_a", "cycle: cyc_a -> cyc_b -> cyc_a"},
      {"after_working", "it waits for working (running)", s.Cmd("why") + " --task working",
       "waits for: working (running)"},
      {"after_broken", "it waits on failed task broken", s.Cmd("retry") + " --task broken --body \"...\"",
       "waits for: broken (failed)"},
      {"after_dropped", "it waits on cancelled task dropped; give that one another attempt, or cancel this one",
       s.Cmd("retry") + " --task dropped", "waits for: dropped (cancelled)"},
      {"after_fresh", "it waits for fresh (ready)", s.Cmd("dispatch") + " --task fresh", "waits for: fresh (ready)"},
  };
  // Taken after all setup and compared after the last case, so a write by any one of the `why`
  // calls would show.
  const std::string before = DatabaseSnapshot(s.db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    auto r = Vantry(s.db, {"why", "--run", "r", "--task", c.task});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The newlines on both sides make this match the whole line, so extra words in the reason fail
    // the test.
    EXPECT_NE(r.out.find("\nwhy: " + c.why + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nnext: " + c.next + "\n")) << r.out;
    // Only a fragment is matched, because some of these lines go on with times or thread ids that
    // differ from run to run.
    EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
  }
  // Nothing was written, not even the readiness refresh a listing makes.
  EXPECT_EQ(DatabaseSnapshot(s.db), before);
}

// A task whose dependencies are all done but which still reads planned
// becomes ready on the next listing; `why` says so and changes nothing.
TEST(Why, ReadsWithoutRefreshingAndNamesNoDatabaseItWasNotGiven) {
  RunFixture f;
  MustVantry(f.db, {"task", "add", "--run", "r", "--task", "a", "--title", "A"});
  // Task "a" has no dependencies, so "planned" is set by hand to get the state where the stored
  // status lags behind.
  ShellSql(f.db, "UPDATE tasks SET status = 'planned' WHERE task_id = 'a'");
  const std::string before = DatabaseSnapshot(f.db);
  // The database comes from COORD_DB instead of --db, which is why the proposed command below has
  // no --db, unlike those built by Cmd().
  auto r = RunProgram(kVantry, {"why", "--run", "r", "--task", "a"}, "", {"COORD_DB=" + f.db});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "task a: planned (A)\n"
            "run r: ready\n"
            "why: all its dependencies are done; it is ready as soon as the run is looked at\n"
            "next: vantry dispatch --run r --task a\n");
  EXPECT_EQ(DatabaseSnapshot(f.db), before);
}

TEST(Why, JsonCarriesTheFactsAndTheVerdict) {
  Situations s;
  auto asking = Vantry(s.db, {"why", "--run", "r", "--task", "asking", "--json"});
  ASSERT_EQ(asking.exit_code, 0) << asking.err;
  auto j = asking.Json();
  EXPECT_EQ(j["command"], "why");
  // A reference into `j`, which therefore has to stay alive as a named variable; the later reads
  // copy "data" out of a temporary instead.
  const auto& d = j["data"];
  EXPECT_EQ(d["task"]["status"], "blocked");
  EXPECT_EQ(d["attempt"]["thread_id"], ThreadOf(s.db, "asking"));
  EXPECT_EQ(d["lease"]["agent_id"], "w");
  EXPECT_EQ(d["lease"]["active"], true);
  EXPECT_EQ(d["question"]["summary"], "Which API?");
  EXPECT_EQ(d["answered"], false);
  // Empty here because w still holds an active lease while its question is open.
  EXPECT_EQ(d["stalled_reason"], "");
  EXPECT_EQ(d["next_command"], s.Cmd("answer") + " --task asking --body \"...\"");

  // Once answered, the leader waits for the worker instead.
  MustVantry(s.db, {"answer", "--run", "r", "--task", "asking", "--body", "REST"});
  auto answered = Vantry(s.db, {"why", "--run", "r", "--task", "asking", "--json"}).Json()["data"];
  EXPECT_EQ(answered["answered"], true);
  EXPECT_EQ(answered["why"], "its question was answered; w has not resumed yet");
  EXPECT_EQ(answered["next_command"], s.Cmd("wait"));

  auto cycle = Vantry(s.db, {"why", "--run", "r", "--task", "cyc_b", "--json"}).Json()["data"];
  // The path starts and ends at the task asked about: cyc_b gives b, a, b, where the text test for
  // cyc_a gives a, b, a.
  EXPECT_EQ(cycle["cycle"], nlohmann::json({"cyc_b", "cyc_a", "cyc_b"}));
  EXPECT_EQ(cycle["waits_on"], nlohmann::json::parse(R"([{"task_id":"cyc_a","status":"planned"}])"));
  // Null and not left out: cyc_b was never dispatched, so it has neither an attempt nor a lease.
  EXPECT_TRUE(cycle["attempt"].is_null());
  EXPECT_TRUE(cycle["lease"].is_null());
}

TEST(Why, RefusesWhatItCannotExplain) {
  Situations s;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // Exit code 40 stands for an id that does not exist and 30 for input that is refused, be it a
  // flag left out or a blank value.
  const std::vector<Case> cases = {
      {{"why", "--run", "r", "--task", "nope"}, 40, "task not found: r/nope"},
      {{"why", "--run", "nope", "--task", "fresh"}, 40, "run not found: nope"},
      {{"why", "--run", "r"}, 30, "required flag(s) \"task\" not set"},
      {{"why", "--run", "r", "--task", " "}, 30, "invalid input: task id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Vantry(s.db, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    // A refusal leaves stdout empty and puts exactly one line on stderr, so a script reading
    // stdout never takes an error for an explanation.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err + "\n");
  }
}

}  // namespace
}  // namespace e2e
