/*
 * Pins down what counts as code work, from single JSON documents and role names up to whole tasks
 * and their settings. The first tests feed tables of inputs to the matching functions, with near
 * misses beside the hits. The later ones build a store::Task in memory and change one field at a
 * time, so the order of the statements matters there. No database or repository is needed.
 */
#include "workspace/code_work.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace workspace {
namespace {

TEST(CodeWork, AcceptanceDocuments) {
  // The negative rows guard the strictness: flags of the wrong type, an unlisted mode, and prose
  // that contains marker words without being one.
  struct Case {
    std::string json;
    bool code;
  } cases[] = {
      {R"({"writes_code":true})", true},
      {R"({"type":"Implementation"})", true},
      {R"({" Kind ":" PATCH "})", true},
      {R"(["tests pass","diff"])", true},
      {R"({"outer":{"scope":"repo"}})", true},
      {R"({"worktree":true,"code":false})", true},
      {R"("code-change")", true},
      {"[\"\xff\", \"\\ud800\", \"diff\"]", true},  // text a strict decoder refuses still counts
      {R"({"steps":[1,{"deep":["x",{"y":"code_task"}]}]})", true},
      {R"({"code":"yes"})", false},
      {R"({"code":1})", false},
      {R"({"code":false,"writes_code":"true"})", false},
      {R"({"mode":"review"})", false},
      {R"({"description":"write the code for the repo"})", false},
      {R"([1,2.5,null,true])", false},
      {"{}", false},
      {"", false},
      {"   ", false},
      {"{not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptanceJsonLooksCodeLike(c.json), c.code) << c.json;
}

TEST(CodeWork, DeeplyNestedAcceptanceDoesNotExhaustTheStack) {
  // Deep enough that a walk using one call frame per level would risk overflowing the stack.
  const int depth = 200000;
  // The marker sits in the innermost array, so the walk has to go through every level to find it.
  std::string doc = std::string(depth, '[') + "\"diff\"" + std::string(depth, ']');
  EXPECT_TRUE(AcceptanceJsonLooksCodeLike(doc));
  // Here the innermost array is empty, so the walk must run out of values and answer false.
  std::string plain = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_FALSE(AcceptanceJsonLooksCodeLike(plain));
}

// Digits belong to a token, so "infra2" fails, while the hyphen in "engineer-2" leaves "engineer"
// on its own.
TEST(CodeWork, Roles) {
  struct Case {
    std::string role;
    bool code;
  } cases[] = {
      {"Frontend-Dev", true}, {"backend_agent", true}, {"ui/ux designer", true}, {" API ", true},
      {"infra2", false},      {"reviewer", false},     {"qa", false},            {"", false},
      {"   ", false},         {"builder", false},      {"database-admin", true}, {"ios", true},
      {"coder", true},        {"Developer", true},     {"engineer-2", true},     {"dev", true},
      {"devops", false},      {"writer", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RoleLooksCodeLike(c.role), c.code) << c.role;
  EXPECT_EQ(SplitIdentifierTokens("ui/ux designer--x"), (std::vector<std::string>{"ui", "ux", "designer", "x"}));
  EXPECT_EQ(SplitIdentifierTokens("Web"), (std::vector<std::string>{"eb"}));  // upper case separates
  EXPECT_TRUE(SplitIdentifierTokens("--").empty());
}

TEST(CodeWork, TaskChecksAcceptanceThenRole) {
  store::Task task;
  task.acceptance_json = "{}";
  task.default_to = "reviewer";
  EXPECT_FALSE(TaskLooksLikeCodeWork(task));
  task.default_to = "mobile-worker";
  EXPECT_TRUE(TaskLooksLikeCodeWork(task));
  // With the role emptied, only the acceptance document can make the next check true.
  task.default_to = "";
  task.acceptance_json = R"({"task_type":"code"})";
  EXPECT_TRUE(TaskLooksLikeCodeWork(task));
}

TEST(CodeWork, TheTaskSettingWinsUnlessAuto) {
  store::Task task;
  // The task's setting has not been touched yet, so the run's value shows through, and an empty
  // run value falls back to "auto".
  EXPECT_EQ(EffectiveCodeWork(task, "always"), "always");
  EXPECT_EQ(EffectiveCodeWork(task, ""), "auto");
  task.code_work = "never";
  EXPECT_EQ(EffectiveCodeWork(task, "always"), "never");
  task.default_to = "writer";
  EXPECT_EQ(NoCodeWorkReason(task), "role \"writer\" and acceptance name no code work");
}

}  // namespace
}  // namespace workspace
