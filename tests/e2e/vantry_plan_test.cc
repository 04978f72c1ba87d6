// A plan file: a run's tasks and dependencies added with the run in one
// transaction, refused whole when any part is wrong, and written back by
// `vantry run export` in the same form.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "harness.h"

namespace e2e {
namespace {

// Three dependencies: api on schema, ui on api and on docs. That leaves schema and docs ready at
// once. The plan lists schema before docs, against the alphabet, which lets the order of `ready`
// be told apart from sorting by id.
constexpr const char* kPlan = R"({"tasks": [
  {"id": "schema", "title": "Schema", "role": "backend", "paths": ["db/**"]},
  {"id": "api", "title": "API", "role": "backend", "depends_on": ["schema"], "priority": "high",
   "body": "Add the endpoint.", "acceptance": ["tests pass"]},
  {"id": "docs", "title": "Docs", "role": "writer"},
  {"id": "ui", "title": "UI", "depends_on": ["api", "docs"]}
]}
)";

TEST(VantryPlan, ARunStartsWithItsWholePlanAndExportsItAgain) {
  TempDir dir;
  const std::string db = dir / "coord.db";
  WriteFile(dir / "plan.json", kPlan);
  auto made = Vantry(db, {"run", "init", "--run", "r", "--goal", "g", "--plan", dir / "plan.json", "--json"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.Json()["data"]["task_count"], 4);
  // group_concat joins rows as they come, so the inner query sorts them by id first.
  EXPECT_EQ(QueryScalar(db, "SELECT group_concat(task_id || ':' || status, ' ') FROM (SELECT task_id, status FROM "
                            "tasks ORDER BY task_id) AS t"),
            "api:planned docs:ready schema:ready ui:planned");
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM task_dependencies"), "3");
  // One event for each task without dependencies, schema and docs.
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) FROM events WHERE event_type = 'task_ready'"), "2");
  // Ties of priority keep the plan's order.
  auto ready = Vantry(db, {"ready", "--run", "r"});
  // The id is the text before the first tab. By id docs would lead, and the high-priority api
  // still waits.
  EXPECT_EQ(ready.out.substr(0, ready.out.find('\t')), "schema");

  auto exported = Vantry(db, {"run", "export", "--run", "r"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  WriteFile(dir / "again.json", exported.out);
  MustVantry(db, {"run", "init", "--run", "r2", "--goal", "g", "--plan", dir / "again.json"});
  // Comparing the two exports byte for byte means the exported form must carry neither the run's
  // id nor anything else that differs between r and r2.
  EXPECT_EQ(Vantry(db, {"run", "export", "--run", "r2"}).out, exported.out);
  auto to_file = Vantry(db, {"run", "export", "--run", "r2", "--output", dir / "out.json"});
  ASSERT_EQ(to_file.exit_code, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "wrote 4 tasks of run r2 to " + (dir / "out.json") + "\n");
}

TEST(VantryPlan, ABadPlanIsRefusedWithItsLineAndNothingIsWritten) {
  TempDir dir;
  const std::string db = dir / "coord.db";
  MustVantry(db, {"run", "init", "--run", "other", "--goal", "g"});
  // Taken once the run "other" exists, so the single comparison further down covers each bad plan
  // and the duplicate run together.
  const std::string before = DatabaseSnapshot(db);
  struct Case {
    std::string plan;
    std::string says;
  } cases[] = {
      {"{\"tasks\": [\n{\"id\": \"a\", \"title\": \"A\"},\n{\"id\": \"b\", \"title\": \"B\", \"depends_on\": [\"c\"]}]}",
       "plan line 3: task b depends on c, which is not in the plan"},
      {"{\"tasks\": [\n{\"id\": \"a\", \"title\": \"A\", \"paths\": [\"x/../../y\"]}]}", "plan line 2: path glob"},
      {"not json", "plan line 1: not valid JSON"},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "plan.json", c.plan);
    auto r = Vantry(db, {"run", "init", "--run", "r", "--goal", "g", "--plan", dir / "plan.json"});
    EXPECT_EQ(r.exit_code, 30) << c.plan;
    EXPECT_EQ(r.err.find((dir / "plan.json") + ": " + c.says), 0u) << r.err;
  }
  // A plan whose task exists already in no run still fails on the run.
  WriteFile(dir / "plan.json", kPlan);
  // kPlan itself is valid, as the test above shows, so what gets refused is the existing run id.
  auto dup = Vantry(db, {"run", "init", "--run", "other", "--goal", "g", "--plan", dir / "plan.json"});
  EXPECT_EQ(dup.exit_code, 30);
  EXPECT_EQ(DatabaseSnapshot(db), before);
  EXPECT_EQ(Vantry(db, {"run", "init", "--run", "r", "--goal", "g", "--plan", dir / "missing.json"}).exit_code, 30);
  // An unknown run gives 40, unlike the 30 for bad input.
  EXPECT_EQ(Vantry(db, {"run", "export", "--run", "nope"}).exit_code, 40);
}

}  // namespace
}  // namespace e2e
