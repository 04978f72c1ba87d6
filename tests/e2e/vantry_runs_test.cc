// Runs, tasks, dependencies, status, the ready list, dispatch and reconcile
// through the real vantry program.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "fixtures.h"
#include "harness.h"
#include "engine.h"

namespace e2e {
namespace {

// Rows are joined in event id order as "type:task" with single spaces, so one string comparison
// checks which events were written and in what sequence. The condition is pasted into the SQL as
// it stands, and the default "1" is true for every row. No matching row gives an empty string.
std::string Events(const std::string& db, const std::string& where = "1") {
  std::string out;
  for (const auto& row : Query(db, "SELECT event_type, task_id FROM events WHERE " + where + " ORDER BY event_id"))
    out += (out.empty() ? "" : " ") + row[0] + ":" + row[1];
  return out;
}

// One command that must fail. The arguments leave out the database, which ExpectFailures supplies,
// and the message is the whole of stderr without its final newline, not a fragment of it.
struct Failure {
  std::vector<std::string> args;
  int exit_code;
  std::string message;
};

// Compares exit code, stderr and stdout exactly, and uses EXPECT so that one wrong case does not
// hide those after it. The arguments are joined to label a failing case. It does not look at the
// database: a test that needs "nothing was written" compares counts or snapshots around the call.
void ExpectFailures(const std::string& db, const std::vector<Failure>& cases) {
  for (const auto& c : cases) {
    auto r = Vantry(db, c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.exit_code, c.exit_code) << joined << r.err;
    EXPECT_EQ(r.err, c.message + "\n") << joined;
    EXPECT_EQ(r.out, "") << joined;
  }
}

TEST(VantryRuns, RunInitShowAndStatusOfAnEmptyRun) {
  TempDir dir;
  std::string db = dir / "coord.db";
  // The padding is deliberate: id, goal and summary must be stored and announced trimmed, so " r1
  // " is created, and later found, as "r1".
  auto r = Vantry(db, {"run", "init", "--run", " r1 ", "--goal", " ship it ", "--summary", " first "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "created run r1\n");
  EXPECT_EQ(Query(db, "SELECT run_id, goal, summary, status FROM runs")[0],
            (std::vector<std::string>{"r1", "ship it", "first", "active"}));
  // A NULL in a chain of || would turn the whole string NULL, hence the coalesce. It also tells
  // the two apart: a NULL thread id would read "null" here, while the expected text has nothing
  // between the bars, so a run-level event stores an empty thread id.
  EXPECT_EQ(QueryScalar(db, "SELECT source || '|' || event_type || '|' || task_id || '|' || summary || '|' || "
                            "coalesce(thread_id, 'null') || '|' || payload_json FROM events"),
            R"(vantry|run_initialized||first||{"goal":"ship it","summary":"first"})");

  auto show = Vantry(db, {"run", "show", "--run", "r1", "--json"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  auto j = show.Json();
  EXPECT_EQ(j["command"], "run show");
  EXPECT_EQ(j["data"]["run"]["status"], "active");
  EXPECT_EQ(j["data"]["task_counts"], nlohmann::json::object());
  EXPECT_EQ(Vantry(db, {"run", "show", "--run", "r1"}).out, "run r1 status active\n");

  auto status = Vantry(db, {"status", "--run", "r1", "--json"});
  ASSERT_EQ(status.exit_code, 0);
  // The raw text is searched because the two empty values differ and readers depend on it: with no
  // tasks the list is null, but the counts are an empty object.
  EXPECT_NE(status.out.find("\"tasks\": null"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"task_counts\": {}"), std::string::npos) << status.out;
  EXPECT_EQ(Vantry(db, {"status", "--run", "r1"}).out, "run r1 status active\n");

  // A goal-only run announces its goal.
  MustVantry(db, {"run", "init", "--run", "r2", "--goal", "g2"});
  EXPECT_EQ(QueryScalar(db, "SELECT summary FROM events WHERE run_id = 'r2'"), "g2");

  // Bad input and bad state exit with 30, something that does not exist with 40. A blank id such
  // as "  " gets past the check for required flags and is refused after trimming, which is why it
  // has a message of its own.
  ExpectFailures(db, {
                         {{"run", "init", "--run", "r1", "--goal", "again"}, 30, "invalid state: run r1 already exists"},
                         {{"run", "init", "--run", "  ", "--goal", "g"}, 30, "invalid input: run id is required"},
                         {{"run", "init", "--run", "x", "--goal", " "}, 30, "invalid input: goal is required"},
                         {{"run", "init"}, 30, "required flag(s) \"goal\", \"run\" not set"},
                         {{"run", "show", "--run", "nope"}, 40, "run not found: nope"},
                         {{"status", "--run", "nope"}, 40, "run not found: nope"},
                     });
  auto json_err = Vantry(db, {"run", "show", "--run", "nope", "--json"});
  EXPECT_EQ(json_err.Json()["error"]["code"], "not_found");
}

TEST(VantryRuns, TasksBecomeReadyAndDependenciesHoldThemBack) {
  RunFixture f;
  const std::string& db = f.db;
  // The odd spacing and the 2.50 show what storing does to the acceptance JSON: whitespace outside
  // strings is dropped, while numbers keep their spelling. Reading the number and writing it again
  // would give 2.5.
  auto added = Vantry(db, {"task", "add", "--run", "r", "--task", "a", "--title", "Build <it>", "--json",
                           "--acceptance-json", " { \"tests\" : [ 1, 2.50 ] } ", "--priority", " high "});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  auto task = added.Json()["data"]["task"];
  EXPECT_EQ(added.Json()["command"], "task add");
  EXPECT_EQ(task["status"], "ready");
  EXPECT_EQ(task["priority"], "high");
  EXPECT_FALSE(task.contains("default_to"));
  EXPECT_FALSE(task.contains("latest_attempt_no"));
  // This has to search the raw output, since added.Json() would parse 2.50 into a double and lose
  // the trailing zero the check is about.
  EXPECT_NE(added.out.find("2.50"), std::string::npos) << added.out;  // stored spelling kept
  EXPECT_EQ(QueryScalar(db, "SELECT acceptance_json FROM tasks"), R"({"tests":[1,2.50]})");
  EXPECT_EQ(Events(db, "task_id = 'a'"), "task_added:a task_ready:a");
  EXPECT_EQ(QueryScalar(db, "SELECT payload_json FROM events WHERE event_type = 'task_added'"),
            R"({"priority":"high","title":"Build \u003cit\u003e"})");
  EXPECT_EQ(QueryScalar(db, "SELECT status FROM runs"), "ready");

  // Blank values count as not given: the priority falls back to "normal", the acceptance list to
  // [] and the default agent to NULL rather than an empty string.
  auto b = Vantry(db, {"task", "add", "--run", "r", "--task", "b", "--title", "B", "--priority", " ",
                       "--default-to", " "});
  EXPECT_EQ(b.out, "added task b to run r\n");
  EXPECT_EQ(Query(db, "SELECT priority, acceptance_json, coalesce(default_to, 'null') FROM tasks WHERE task_id='b'")[0],
            (std::vector<std::string>{"normal", "[]", "null"}));

  // Task b was ready from the moment it was added. The new edge to the unfinished a must take that
  // back in the same command, as no reconcile runs before the status is read.
  auto dep = Vantry(db, {"dep", "add", "--run", "r", "--task", "b", "--depends-on", "a"});
  EXPECT_EQ(dep.out, "added dependency b -> a\n");
  EXPECT_EQ(QueryScalar(db, "SELECT status FROM tasks WHERE task_id = 'b'"), "planned");
  EXPECT_EQ(QueryScalar(db, "SELECT summary || ' ' || payload_json FROM events ORDER BY event_id DESC LIMIT 1"),
            R"(b depends on a {"depends_on_task_id":"a"})");
  // This makes the chain z -> b -> a, which the last failure case below needs: an edge a -> z
  // would close it into a cycle of three.
  MustVantry(db, {"task", "add", "--run", "r", "--task", "z", "--title", "Z"});
  auto dep_json = Vantry(db, {"dep", "add", "--run", "r", "--task", "z", "--depends-on", "b", "--json"});
  EXPECT_EQ(dep_json.Json()["data"]["dependency"],
            (nlohmann::json{{"run_id", "r"}, {"task_id", "z"}, {"depends_on_task_id", "b"}}));
  EXPECT_EQ(Vantry(db, {"status", "--run", "r"}).out,
            "run r status ready\na\tready\tBuild <it>\nb\tplanned\tB\nz\tplanned\tZ\n");

  // Two cases are easy to misread. 1e400 follows the JSON grammar but lies beyond the range of a
  // double, so it is refused like malformed text. And dep add looks up " a" with its space, hence
  // the double gap in "r/ a", though a value of nothing but spaces counts as missing.
  ExpectFailures(
      db, {
              {{"task", "add", "--run", "r", "--task", "a", "--title", "t"}, 30, "invalid state: task a already exists in run r"},
              {{"task", "add", "--run", "x", "--task", "a", "--title", "t"}, 40, "run not found: x"},
              {{"task", "add", "--run", "r", "--task", "c", "--title", "t", "--priority", "HIGH"},
               30, "invalid input: priority must be one of low, normal, high"},
              {{"task", "add", "--run", "r", "--task", "c", "--title", "t", "--acceptance-json", "{bad"},
               30, "invalid input: acceptance-json must be valid JSON"},
              // Stored, it used to be left out of the dispatch payload, which decodes it.
              {{"task", "add", "--run", "r", "--task", "c", "--title", "t", "--acceptance-json", "[1e400]"},
               30, "invalid input: acceptance-json must be valid JSON"},
              {{"task", "add", "--run", "r", "--task", " ", "--title", "t"}, 30, "invalid input: task id is required"},
              {{"task", "add", "--run", "r", "--task", "c", "--title", " "}, 30, "invalid input: title is required"},
              {{"dep", "add", "--run", "r", "--task", "a", "--depends-on", "a"}, 30, "invalid input: task cannot depend on itself"},
              {{"dep", "add", "--run", "r", "--task", "a", "--depends-on", " a"}, 40, "task not found: r/ a"},
              {{"dep", "add", "--run", "r", "--task", "zz", "--depends-on", "a"}, 40, "task not found: r/zz"},
              {{"dep", "add", "--run", "r", "--task", "b", "--depends-on", "a"}, 30, "invalid state: dependency b -> a already exists"},
              {{"dep", "add", "--run", "r", "--task", "b", "--depends-on", " "}, 30, "invalid input: depends-on task id is required"},
              {{"dep", "add", "--run", "r", "--task", "a", "--depends-on", "z"},
               30, "invalid input: dependency a -> z would close the cycle a -> z -> b -> a"},
          });
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM tasks"), "3");
}

// An edge that would close a dependency cycle is refused, naming the
// shortest such cycle (each arrow reads "depends on"), and nothing is
// written. A cycle left in a database from before the check does not stop
// the search, and edges that close no cycle are still taken.
TEST(VantryRuns, DependencyCyclesAreRefused) {
  using Edge = std::pair<std::string, std::string>;  // task, the task it depends on
  // The expected cycle begins with the refused edge and ends where it began. In the "shortest"
  // case, s -> p could close s -> p -> q -> r -> s or, over the direct edge p -> s, s -> p -> s,
  // and the shorter one must be named. In "through an old cycle" the search from e2 has to get
  // past e2 -> e1 -> e2 to reach g.
  struct Case {
    std::string name;
    std::vector<Edge> edges, old_edges;  // old ones are written directly, as before the check
    Edge added;
    std::string cycle;                   // empty: the edge is taken
  } cases[] = {
      {"two tasks", {{"a", "b"}}, {}, {"b", "a"}, "b -> a -> b"},
      {"three tasks", {{"audit", "release"}, {"release", "design"}}, {}, {"design", "audit"},
       "design -> audit -> release -> design"},
      {"the shortest of two ways round", {{"p", "q"}, {"q", "r"}, {"r", "s"}, {"p", "s"}}, {}, {"s", "p"},
       "s -> p -> s"},
      {"through an old cycle", {}, {{"e1", "e2"}, {"e2", "e1"}, {"e1", "g"}}, {"g", "e2"}, "g -> e2 -> e1 -> g"},
      {"a diamond closed sideways", {{"m", "n"}, {"m", "o"}, {"n", "p"}, {"o", "p"}}, {}, {"n", "o"}, ""},
      {"beside an old cycle", {}, {{"e1", "e2"}, {"e2", "e1"}}, {"e1", "g"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database for each case, so edges of one case cannot close or shorten a cycle in the
    // next.
    RunFixture f;
    // Task ids recur across the edges and adding a task twice is refused, so they go through a set
    // first. The tasks must exist before the edges, since dep add looks up both ends.
    std::set<std::string> tasks = {c.added.first, c.added.second};
    for (const auto& edges : {c.edges, c.old_edges})
      for (const auto& [task, dep] : edges) tasks.insert({task, dep});
    for (const auto& t : tasks) MustVantry(f.db, {"task", "add", "--run", "r", "--task", t, "--title", t});
    for (const auto& [task, dep] : c.edges)
      MustVantry(f.db, {"dep", "add", "--run", "r", "--task", task, "--depends-on", dep});
    // These edges bypass the program because it would refuse them: once e1 -> e2 is there, e2 ->
    // e1 closes a cycle.
    for (const auto& [task, dep] : c.old_edges)
      ShellSql(f.db, "INSERT INTO task_dependencies (run_id, task_id, depends_on_task_id) VALUES ('r', '" + task +
                         "', '" + dep + "')");
    // Taken after the setup, so the comparison at the end covers the refused command alone.
    const std::string before = DatabaseSnapshot(f.db);
    auto r = Vantry(f.db, {"dep", "add", "--run", "r", "--task", c.added.first, "--depends-on", c.added.second});
    if (c.cycle.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // An accepted edge changes the database, so the checks below hold for refusals only.
      continue;
    }
    EXPECT_EQ(r.exit_code, 30);
    EXPECT_EQ(r.err, "invalid input: dependency " + c.added.first + " -> " + c.added.second + " would close the cycle " +
                         c.cycle + "\n");
    EXPECT_EQ(DatabaseSnapshot(f.db), before);
  }
}

// A task added together with its dependencies is never announced ready
// before they are done, and one unknown dependency refuses the whole add.
TEST(VantryRuns, TaskAddedWithDependenciesStaysPlannedUntilTheyAreDone) {
  RunFixture f;
  const std::string& db = f.db;
  MustVantry(db, {"task", "add", "--run", "r", "--task", "a", "--title", "A"});
  MustVantry(db, {"task", "add", "--run", "r", "--task", "b", "--title", "B"});
  std::string cursor = MaxEvent(db);

  // The list is trimmed, empty entries are dropped and repeats count once: " a, b ,,a" becomes a
  // and b. That is why two dependency events follow rather than three, and no task_ready among
  // them.
  auto c =
      Vantry(db, {"task", "add", "--run", "r", "--task", "c", "--title", "C", "--depends-on", " a, b ,,a", "--json"});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  EXPECT_EQ(c.Json()["data"]["task"]["status"], "planned");
  EXPECT_EQ(Events(db, "event_id > " + cursor), "task_added:c task_dependency_added:c task_dependency_added:c");
  EXPECT_EQ(QueryScalar(db, "SELECT group_concat(depends_on_task_id, ',') FROM task_dependencies WHERE task_id = 'c'"),
            "a,b");
  EXPECT_EQ(QueryScalar(db, "SELECT status FROM runs"), "ready");

  // Tasks, dependencies and events are counted in one string. Comparing it afterwards shows that a
  // refused add leaves no partial result, such as the task itself or the edge to a, which was
  // valid and came first in the list.
  std::string footprint_sql =
      "SELECT (SELECT count(*) FROM tasks) || '/' || (SELECT count(*) FROM task_dependencies) || '/' || "
      "(SELECT count(*) FROM events)";
  std::string before = QueryScalar(db, footprint_sql);
  // In "a,zz" the unknown task comes after a known one, and in "a,d" the task names itself before
  // it exists. Both must be caught before the task or its first edge is kept.
  ExpectFailures(
      db,
      {
          {{"task", "add", "--run", "r", "--task", "d", "--title", "D", "--depends-on", "a,zz"},
           40,
           "task not found: r/zz"},
          {{"task", "add", "--run", "r", "--task", "d", "--title", "D", "--depends-on", "a,d"},
           30,
           "invalid input: task cannot depend on itself"},
          {{"task", "add", "--run", "x", "--task", "d", "--title", "D", "--depends-on", "a"}, 40, "run not found: x"},
      });
  EXPECT_EQ(QueryScalar(db, footprint_sql), before);

  // A dependency that is done already does not hold the task back.
  ShellSql(db, "UPDATE tasks SET status = 'done' WHERE task_id = 'a'");
  cursor = MaxEvent(db);
  auto e = Vantry(db, {"task", "add", "--run", "r", "--task", "e", "--title", "E", "--depends-on", "a", "--json"});
  EXPECT_EQ(e.Json()["data"]["task"]["status"], "ready");
  // The order matters to whoever follows the events: the edge is recorded before the task is
  // announced ready, so the announcement already takes the dependency into account.
  EXPECT_EQ(Events(db, "event_id > " + cursor), "task_added:e task_dependency_added:e task_ready:e");

  // Once all of them are done, c is announced like any other task.
  ShellSql(db, "UPDATE tasks SET status = 'done' WHERE task_id = 'b'");
  // The statuses were changed straight in the tables, so c is still planned until a reconcile
  // looks at its dependencies again.
  MustVantry(db, {"reconcile", "--run", "r"});
  EXPECT_EQ(QueryScalar(db, "SELECT status FROM tasks WHERE task_id = 'c'"), "ready");
  // Counted over the whole history of the run, so this also shows that c was not announced when it
  // was added.
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM events WHERE event_type = 'task_ready' AND task_id = 'c'"), "1");
}

TEST(VantryRuns, RunStatusAggregatesTaskStatuses) {
  RunFixture f;
  const std::string& db = f.db;
  for (const char* t : {"a", "b", "c"}) MustVantry(db, {"task", "add", "--run", "r", "--task", t, "--title", t});
  // In this order on one run: once every task is cancelled the run is; a
  // run whose "cancelled" came from its tasks follows them when they move on
  // (only a run cancelled as a whole stays so).
  struct Case {
    // The cases fix which status wins in a mix: blocked over failed, failed over running, and a
    // task at work over finished or planned ones. Done beside cancelled gives done, so cancelled
    // tasks do not keep a run from finishing.
    std::string statuses, run_status;  // statuses of a, b, c
  } cases[] = {
      {"done cancelled cancelled", "done"},         {"done blocked failed", "blocked"},
      {"done failed running", "failed"},            {"done dispatched planned", "running"},
      {"cancelled cancelled cancelled", "cancelled"}, {"done dispatched planned", "running"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.statuses);
    std::string sa, sb, sc;
    in >> sa >> sb >> sc;
    // The ELSE branch stands for c, which works because the run has exactly these three tasks.
    ShellSql(db, "UPDATE tasks SET status = CASE task_id WHEN 'a' THEN '" + sa + "' WHEN 'b' THEN '" + sb + "' ELSE '" +
                sc + "' END");
    // No reconcile runs in between, so the status shown here has to follow the tasks as they were
    // just written by hand.
    auto r = Vantry(db, {"run", "show", "--run", "r"});
    EXPECT_EQ(r.out, "run r status " + c.run_status + "\n") << c.statuses;
  }
}

TEST(VantryReady, OrdersByPriorityThenAgeAndRespectsTheLimit) {
  RunFixture f;
  const std::string& db = f.db;
  auto empty = Vantry(db, {"ready", "--run", "r"});
  EXPECT_EQ(empty.out, "no ready tasks\n");
  EXPECT_NE(Vantry(db, {"ready", "--run", "r", "--json"}).out.find("\"tasks\": null"), std::string::npos);

  // The order of this array is the order of age, and it mixes the priorities so that neither age
  // nor insertion alone gives the expected list. The empty priority of n2 must sort, and print, as
  // "normal".
  struct T {
    const char* id;
    const char* priority;
  } tasks[] = {{"l1", "low"}, {"h1", "high"}, {"n1", "normal"}, {"h2", "high"}, {"n2", ""}};
  for (const auto& t : tasks)
    MustVantry(db, {"task", "add", "--run", "r", "--task", t.id, "--title", std::string("T ") + t.id, "--priority",
                 t.priority});
  // A priority outside the vocabulary (written by hand) sorts with "low".
  ShellSql(db, "UPDATE tasks SET priority = 'urgent', created_at = '2000-01-01T00:00:00Z' WHERE task_id = 'l1'");
  auto r = Vantry(db, {"ready", "--run", "r"});
  // l1 was added first and has just been dated back to 2000, yet it comes last: priority decides
  // first, and age only between tasks of equal priority.
  EXPECT_EQ(r.out, "h1\thigh\tT h1\nh2\thigh\tT h2\nn1\tnormal\tT n1\nn2\tnormal\tT n2\nl1\turgent\tT l1\n");
  // Zero and negative limits mean no limit, not an empty list.
  for (const char* limit : {"0", "-3"})
    EXPECT_EQ(Vantry(db, {"ready", "--run", "r", "--limit", limit}).out, r.out) << limit;
  // The limit cuts the sorted list. Applied before sorting, a limit of 2 would have picked among
  // the tasks by age and let l1 in.
  EXPECT_EQ(Vantry(db, {"ready", "--run", "r", "--limit", "2"}).out, "h1\thigh\tT h1\nh2\thigh\tT h2\n");
  ExpectFailures(db, {{{"ready", "--run", "nope"}, 40, "run not found: nope"},
                      {{"ready", "--run", " "}, 30, "invalid input: run id is required"}});
}

TEST(VantryDispatch, DispatchCreatesThreadMessageAttemptAndEvents) {
  RunFixture f;
  const std::string& db = f.db;
  MustVantry(db, {"task", "add", "--run", "r", "--task", "a", "--title", "A", "--summary", "do A", "--default-to", "w1",
               "--acceptance-json", "[\"x\"]"});
  MustVantry(db, {"task", "add", "--run", "r", "--task", "b", "--title", "B"});
  MustVantry(db, {"dep", "add", "--run", "r", "--task", "b", "--depends-on", "a"});
  std::string body_file = f.dir / "body.txt";
  {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before dispatch reads the file.
    std::ofstream(body_file) << "line 1\nline 2\n";
  }

  // This count serves twice: to show that the refusals wrote no event, and further down as a
  // cursor in "event_id > before". The second use relies on event ids running from 1 without gaps.
  std::string before = QueryScalar(db, "SELECT count(*) FROM events");
  // Task b is given --to so that its dependency is the one thing in the way. Naming both body and
  // body-file is refused before the file is opened, otherwise "/nonexistent" would give the read
  // error of the last case.
  ExpectFailures(db, {
                         {{"dispatch", "--run", "r", "--task", "b", "--to", "w"}, 30, "invalid state: task b is not ready for dispatch: it waits for a (ready)"},
                         {{"dispatch", "--run", "r", "--task", "nope"}, 40, "task not found: r/nope"},
                         {{"dispatch", "--run", "x", "--task", "a"}, 40, "run not found: x"},
                         {{"dispatch", "--run", "r", "--task", " "}, 30, "invalid input: task id is required"},
                         {{"dispatch", "--run", "r", "--task", "a", "--body", "x", "--body-file", "/nonexistent"},
                          30, "body and body-file are mutually exclusive"},
                         {{"dispatch", "--run", "r", "--task", "a", "--body-file", f.dir / "missing"}, 30, "failed to read body-file"},
                     });
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM events"), before);

  // No --to is given, so the thread goes to the task's default agent, w1. The body must arrive
  // unchanged, including its last newline.
  auto r = Vantry(db, {"dispatch", "--run", "r", "--task", "a", "--body-file", body_file, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto d = r.Json()["data"];
  EXPECT_EQ(r.Json()["command"], "dispatch");
  std::string thread = d["thread"]["thread_id"];
  EXPECT_EQ(d["attempt"]["thread_id"], thread);
  EXPECT_EQ(d["attempt"]["attempt_no"], 1);
  EXPECT_EQ(d["attempt"]["assigned_to"], "w1");
  EXPECT_FALSE(d["attempt"].contains("base_ref"));
  EXPECT_EQ(d["thread"]["status"], "pending");
  EXPECT_EQ(d["thread"]["created_by"], "vantry");
  EXPECT_EQ(d["message"]["kind"], "task");
  EXPECT_EQ(d["message"]["summary"], "do A");
  EXPECT_EQ(d["message"]["body"], "line 1\nline 2\n");
  EXPECT_EQ(d["message"]["payload_json"]["acceptance"], nlohmann::json::array({"x"}));
  EXPECT_EQ(d["task"]["status"], "dispatched");
  EXPECT_EQ(d["task"]["latest_attempt_no"], 1);
  EXPECT_EQ(Events(db, "event_id > " + before), "thread_created:a task_dispatched:a");
  EXPECT_EQ(QueryScalar(db, "SELECT status FROM runs"), "running");
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM messages WHERE thread_id = '" + thread + "'"), "1");

  // The first dispatch moved the task out of "ready", so a second one cannot start another attempt
  // beside it.
  ExpectFailures(db, {{{"dispatch", "--run", "r", "--task", "a"}, 30, "invalid state: task a is not ready for dispatch: it is dispatched"}});

  // The dependency finished without anyone refreshing: dispatch refreshes
  // first, and a --to override reaches thread, message and attempt alike.
  // The task is not code work, so the preparer provisions nothing and its
  // empty workspace replaces the requested base ref.
  ShellSql(db, "UPDATE tasks SET status = 'done' WHERE task_id = 'a'");
  std::string mark = MaxEvent(db);
  auto text = Vantry(db, {"dispatch", "--run", "r", "--task", "b", "--to", " w9 ", "--base-ref", " main "});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  std::string thread_b = ThreadOf(db, "b");
  EXPECT_EQ(text.out, "dispatched task b to w9 as thread " + thread_b + "\n");
  // task_ready comes from the refresh inside dispatch and must precede the thread: b was still
  // planned when the command began.
  EXPECT_EQ(Events(db, "event_id > " + mark), "task_ready:b thread_created:b task_dispatched:b");
  // One row joins the three places that hold the assignee, so an override that reached just some
  // of them would show. Query prints a NULL as "<null>", which is what the base ref must be here.
  EXPECT_EQ(Query(db, "SELECT t.assigned_to, m.to_agent, a.assigned_to, a.base_ref FROM threads t JOIN messages m "
                      "ON m.thread_id = t.thread_id JOIN task_attempts a ON a.thread_id = t.thread_id "
                      "WHERE t.task_id = 'b'")[0],
            (std::vector<std::string>{"w9", "w9", "w9", "<null>"}));
  // Task b has no summary, so the message falls back to its title. Task a had one, and its message
  // said "do A".
  EXPECT_EQ(QueryScalar(db, "SELECT summary FROM messages WHERE thread_id = '" + thread_b + "'"), "B");

  // No --to and no default agent.
  MustVantry(db, {"task", "add", "--run", "r", "--task", "c", "--title", "C"});
  ExpectFailures(db, {{{"dispatch", "--run", "r", "--task", "c", "--to", "  "}, 30,
                       "invalid input: dispatch target agent is required"}});
  // The threads are those of a and b. The refused dispatch of c must not leave one behind.
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM threads"), "2");
}

// "not ready for dispatch" says why: the dependencies the task waits for,
// in the order they were added, with their statuses; or what became of it.
TEST(VantryDispatch, NotReadyNamesWhatTheTaskWaitsFor) {
  RunFixture f;
  for (const char* t : {"design", "audit", "notes", "release"})
    MustVantry(f.db, {"task", "add", "--run", "r", "--task", t, "--title", t, "--default-to", "w"});
  // The edges are added in the reverse of the order in which the tasks were. The message below
  // names design before audit, so it follows the order of the tasks, not that of the edges or the
  // alphabet.
  MustVantry(f.db, {"dep", "add", "--run", "r", "--task", "release", "--depends-on", "notes"});
  MustVantry(f.db, {"dep", "add", "--run", "r", "--task", "release", "--depends-on", "audit"});
  MustVantry(f.db, {"dep", "add", "--run", "r", "--task", "release", "--depends-on", "design"});
  MustVantry(f.db, {"dispatch", "--run", "r", "--task", "design"});
  // A finished dependency no longer holds anything back, so notes must be missing from the message
  // although its edge remains.
  ShellSql(f.db, "UPDATE tasks SET status = 'done' WHERE task_id = 'notes'");
  std::string before = DatabaseSnapshot(f.db);
  ExpectFailures(f.db, {
                           {{"dispatch", "--run", "r", "--task", "release"},
                            30,
                            "invalid state: task release is not ready for dispatch: it waits for design (dispatched), "
                            "audit (ready)"},
                           {{"dispatch", "--run", "r", "--task", "design"},
                            30,
                            "invalid state: task design is not ready for dispatch: it is dispatched"},
                       });
  EXPECT_EQ(DatabaseSnapshot(f.db), before);
}

TEST(VantryReconcile, ReportsUpdatedTasksAndIsIdempotent) {
  RunFixture f;
  const std::string& db = f.db;
  MustVantry(db, {"task", "add", "--run", "r", "--task", "a", "--title", "A", "--default-to", "w"});
  auto none = Vantry(db, {"reconcile", "--run", "r", "--json"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.Json()["command"], "reconcile");
  // An empty result is an array here, unlike the task lists of status and ready, which are null
  // when empty.
  EXPECT_EQ(none.Json()["data"]["updated_tasks"], nlohmann::json::array());
  EXPECT_NE(none.out.find("\"updated_tasks\": []"), std::string::npos);
  EXPECT_EQ(none.Json()["data"]["task_counts"], (nlohmann::json{{"ready", 1}}));

  MustVantry(db, {"dispatch", "--run", "r", "--task", "a"});
  ShellSql(db, "UPDATE threads SET status = 'claimed'");
  // The claimed thread moves its task from dispatched to running, which counts as one update. The
  // event must keep the earlier statuses of task and attempt, since the tables now hold the new
  // ones.
  auto one = Vantry(db, {"reconcile", "--run", "r"});
  EXPECT_EQ(one.out, "reconciled run r (1 updated tasks)\n");
  EXPECT_EQ(QueryScalar(db, "SELECT payload_json FROM events ORDER BY event_id DESC LIMIT 1"),
            R"({"previous_attempt":"dispatched","previous_status":"dispatched","thread_id":")" +
                QueryScalar(db, "SELECT thread_id FROM threads") + R"(","thread_status":"claimed"})");
  // claimed -> in_progress keeps "running": nothing to announce.
  ShellSql(db, "UPDATE threads SET status = 'in_progress'");
  EXPECT_EQ(Vantry(db, {"reconcile", "--run", "r"}).out, "reconciled run r (0 updated tasks)\n");
  // A task the leader cancelled follows its thread back to "done".
  ShellSql(db, "UPDATE tasks SET status = 'cancelled'; UPDATE threads SET status = 'done'");
  // Only the task row was set to cancelled, not the run through the cancel command, so the run may
  // follow its task to "done". The attempt is closed along with it.
  auto done = Vantry(db, {"reconcile", "--run", "r", "--json"});
  EXPECT_EQ(done.Json()["data"]["updated_tasks"][0]["status"], "done");
  EXPECT_EQ(done.Json()["data"]["run"]["status"], "done");
  EXPECT_EQ(QueryScalar(db, "SELECT workspace_status FROM task_attempts"), "completed");
  ExpectFailures(db, {{{"reconcile", "--run", "nope"}, 40, "run not found: nope"}});
}

TEST(VantryQueries, HotQueriesUseTheirIndexes) {
  SKIP_ON_SERVER("SQLite's query plans");
  RunFixture f;
  const std::string& db = f.db;
  // Column 3 of SQLite's EXPLAIN QUERY PLAN is the readable detail, which names the index a step
  // uses.
  auto plan = [&](const std::string& sql) {
    std::string out;
    for (const auto& row : Query(db, "EXPLAIN QUERY PLAN " + sql)) out += row[3] + "\n";
    return out;
  };
  // The statements are written out here, not taken from the program, so a query changed there has
  // to be changed here too or this test goes on checking the old one.
  EXPECT_NE(plan("SELECT status, count(*) FROM tasks WHERE run_id = 'r' GROUP BY status").find("idx_tasks_run_status"),
            std::string::npos);
  EXPECT_NE(plan("SELECT * FROM tasks WHERE run_id = 'r' AND status = 'ready'").find("idx_tasks_run_status"),
            std::string::npos);
  // The index has to serve both the run and the range of event ids, so that a reader with a cursor
  // does not walk through the run's older events.
  EXPECT_NE(plan("SELECT * FROM events WHERE run_id = 'r' AND event_id > 5 AND event_type IN ('a','b') "
                 "ORDER BY event_id ASC LIMIT 1")
                .find("idx_events_run_event"),
            std::string::npos);
}

}  // namespace
}  // namespace e2e
