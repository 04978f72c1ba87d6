/*
 * Runs plan texts through ParsePlan and looks at the tasks or the error that come out. One test
 * follows a good plan through reading, writing and reading again; the other feeds in broken plans,
 * each with a single fault, and expects the message to carry the line of the task at fault.
 * Newlines in the texts therefore matter: moving one changes the expected number.
 */
#include "store/vantry/plan.h"

#include <gtest/gtest.h>

namespace store {
namespace {

TEST(Plan, ReadsEveryFieldAndWritesItBack) {
  // Holds untidy input on purpose: a path with "./" and a double slash, a repeated dependency, and
  // a single string for "verify".
  const std::string text = R"({"tasks": [
  {"id": "schema", "title": "Schema", "role": "backend", "paths": ["./db//"], "code_work": "always"},
  {"id": "api", "title": "API", "depends_on": ["schema", "schema"], "priority": "high",
   "body": "Add it.\nWith tests.", "verify": "make test", "acceptance": ["tests pass"]}
]})";
  auto plan = ParsePlan(text);
  ASSERT_TRUE(plan) << plan.error().shown;
  ASSERT_EQ(plan->tasks.size(), 2u);
  const auto& api = plan->tasks[1];
  EXPECT_EQ(plan->tasks[0].line, 2);
  EXPECT_EQ(api.line, 3);
  EXPECT_EQ(plan->tasks[0].paths, std::vector<std::string>{"db"});
  EXPECT_EQ(api.depends_on, std::vector<std::string>{"schema"});
  EXPECT_EQ(api.verify, std::vector<std::string>{"make test"});
  EXPECT_EQ(api.acceptance_json, R"(["tests pass"])");
  EXPECT_EQ(api.body, "Add it.\nWith tests.");

  // What is written reads back the same.
  auto again = ParsePlan(WritePlan(*plan));
  ASSERT_TRUE(again) << again.error().shown;
  EXPECT_EQ(WritePlan(*again), WritePlan(*plan));
}

TEST(Plan, ABadPlanNamesTheLineOfItsTask) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"[]", "plan line 1: a plan is a JSON object with a \"tasks\" list"},
      {"{\"tasks\": [], \"goal\": 1}", "plan line 1: unknown field \"goal\""},
      {"{\"tasks\": []}", "plan line 1: the plan has no tasks"},
      {"{\"tasks\": [\n{\"id\": \"a\", \"title\": \"A\"},\n{\"id\": \"a\", \"title\": \"B\"}]}",
       "plan line 3: task id a is given twice (first on line 2)"},
      {"{\"tasks\": [\n\n{\"id\": \"a\", \"title\": \"A\", \"depends_on\": [\"b\"]}]}",
       "plan line 3: task a depends on b, which is not in the plan"},
      {"{\"tasks\": [{\"id\": \"a\", \"title\": \"A\", \"depends_on\": \"b\"},\n"
       "{\"id\": \"b\", \"title\": \"B\", \"depends_on\": [\"a\"]}]}",
       "plan line 1: the dependencies close the cycle a -> b -> a"},
      {"{\"tasks\": [{\"id\": \"a\", \"title\": \"A\", \"depends_on\": [\"a\"]}]}",
       "the dependencies close the cycle a -> a"},
      {"{\"tasks\": [\n{\"id\": \"a\", \"title\": \"A\", \"colour\": \"red\"}]}", "plan line 2: unknown field \"colour\""},
      {"{\"tasks\": [\n{\"id\": 7, \"title\": \"A\"}]}", "plan line 2: id must be a string"},
      {"{\"tasks\": [\n{\"id\": \"a\"}]}", "plan line 2: task a needs a title"},
      {"{\"tasks\": [\n{\"title\": \"A\"}]}", "plan line 2: a task needs an id"},
      {"{\"tasks\": [\n{\"id\": \"a\\nb\", \"title\": \"A\"}]}", "plan line 2: id is control character"},
      {"{\"tasks\": [\n{\"id\": \"a\", \"title\": \"A\", \"priority\": \"urgent\"}]}",
       "plan line 2: priority must be one of low, normal, high"},
      {"{\"tasks\": [\n{\"id\": \"a\", \"title\": \"A\", \"code_work\": \"yes\"}]}",
       "plan line 2: code_work must be auto, always or never"},
      {"{\"tasks\": [\n{\"id\": \"a\", \"title\": \"A\", \"paths\": [\"/etc\"]}]}", "plan line 2: path glob \"/etc\""},
      {"{\"tasks\": [\n{\"id\": \"a\", \"title\": \"A\", \"verify\": [1]}]}", "plan line 2: verify must be a list"},
      {"{\"tasks\": [\n\"a\"]}", "plan line 2: a task must be an object"},
      {"{\"tasks\": [\n{\"id\": \"a\",\n\"title\": }]}", "plan line 3: not valid JSON"},
  };
  for (const auto& c : cases) {
    auto plan = ParsePlan(c.text);
    // Stops the test if a bad plan is accepted, since there would be no error to read below.
    ASSERT_FALSE(plan) << c.text;
    EXPECT_EQ(plan.error().kind, ErrorKind::InvalidInput);
    // Looks for a part of the message only, because some refusals go on to list the fields a task
    // takes.
    EXPECT_NE(plan.error().shown.find(c.says), std::string::npos) << plan.error().shown << "\n  wanted: " << c.says;
  }
}

}  // namespace
}  // namespace store
