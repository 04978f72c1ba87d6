/*
 * Pins down what starting a council produces, from single strings up to database rows. The first
 * tests call the text builders directly, with no database: the line truncation, then the run goal,
 * summary, task body and acceptance JSON. The later ones run StartCouncil against the fixture's
 * database and look at the returned value, at the stored rows through SQL, or at a refusal. For
 * refusals, a Footprint taken before the call must equal one taken after it, which is how the
 * tests show that nothing was written. Expected texts are compared whole, so a change in wording,
 * key order or spacing fails here.
 */
#include <gtest/gtest.h>

#include "protocol/to_json.h"
#include "store/council/council_store.h"
#include "store/council/test_fixture.h"
#include "store/vantry/vantry_store.h"

namespace store {
namespace {

// The limit counts bytes, not characters, and includes the three dots. With a limit of 80, a text
// of 100 bytes keeps 77 and gains "...", while one of exactly 80 is returned whole.
TEST(TruncateSingleLine, OneLineCutOnWholeCharacters) {
  const std::string a76(76, 'a');
  struct Case {
    std::string value;
    int max_len;
    std::string want;
  };
  // Literals are split after some hex escapes because an escape takes in every hex digit that
  // follows: "\xa0" directly before "and" would swallow the "a". The two "é" cases sit on either
  // side of the 77-byte cut: after 76 letters the two-byte character would end at 78, so it goes
  // and the result is 79 bytes long. Limits of 3 and 2 leave no room for dots, so only whole
  // characters that fit remain. Zero and negative limits mean no limit.
  const std::vector<Case> cases = {
      {"  Fix\n\nthe \r\n login\t form  ", 80, "Fix the login form"},
      {"wide\xe3\x80\x80"
       "space\xc2\xa0"
       "and\xe2\x80\x83"
       "em",
       80, "wide space and em"},
      {std::string(80, 'x'), 80, std::string(80, 'x')},
      {std::string(100, 'x'), 80, std::string(77, 'x') + "..."},
      // "é" would straddle byte 77: it is left out whole.
      {a76 + "\xc3\xa9" + "bbbbbbbbbb", 80, a76 + "..."},
      {a76 + "b\xc3\xa9" + "bbbbbbbbbb", 80, a76 + "b..."},
      // A four-byte character that ends exactly at the limit stays.
      {std::string(73, 'a') + "\xf0\x9f\x98\x80" + "bbbbbbbbbb", 80, std::string(73, 'a') + "\xf0\x9f\x98\x80..."},
      {"\xe2\x82\xac"
       "uro",
       3, "\xe2\x82\xac"},
      {"\xe2\x82\xac"
       "uro",
       2, ""},
      {"abcdef", 0, "abcdef"},
      {"abcdef", -5, "abcdef"},
      // Invalid bytes count as characters of one byte each.
      {std::string(20, '\xff'), 10, std::string(7, '\xff') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateSingleLine(c.value, c.max_len), c.want) << c.value;
}

// One input is filled step by step and never cleared, so each new expectation also proves
// precedence over the targets set before it: prompt wins over task id, then target file, then repo
// path.
TEST(CouncilStartText, GoalPicksTheFirstPresentTarget) {
  CouncilInput in{"R1", "", "", "", ""};
  EXPECT_EQ(BuildCouncilRunGoal(in), "Council review");
  in.repo_path = "/srv/repo";
  EXPECT_EQ(BuildCouncilRunGoal(in), "Council review for repo /srv/repo");
  in.target_file = "docs/plan.md";
  EXPECT_EQ(BuildCouncilRunGoal(in), "Council review for docs/plan.md");
  in.target_task_id = "T9";
  EXPECT_EQ(BuildCouncilRunGoal(in), "Council review for task T9");
  // The goal is a single line, so the newline and the runs of spaces in the prompt collapse to
  // single spaces.
  in.prompt = "Is the\n  cache   safe?";
  EXPECT_EQ(BuildCouncilRunGoal(in), "Council review: Is the cache safe?");
  CouncilRun run{"R1", "review", "repo", "json", true};
  EXPECT_EQ(BuildCouncilRunSummary(run, in), "review council (repo)");
}

// A target left empty gets no heading at all. Unlike the goal, the body keeps the line breaks of
// the prompt.
TEST(CouncilStartText, BodyListsTheGivenTargetsInOrder) {
  CouncilRun run{"R1", "brainstorm", "mixed", "both", false};
  const std::string head =
      "Reviewer role: risk-reviewer\nCouncil mode: brainstorm\nTarget type: mixed\n"
      "Analyze the target from your assigned reviewer perspective.\n"
      "Return structured findings with title, summary, proposal, rationale, confidence, tags, and optional target "
      "references.";
  EXPECT_EQ(BuildCouncilTaskBody(run, {"R1", "", "", "", "T9"}, "risk-reviewer"), head + "\n\nRelated task id:\nT9");
  EXPECT_EQ(BuildCouncilTaskBody(run, {"R1", "line one\nline two", "", "/repo", "T9"}, "risk-reviewer"),
            head + "\n\nPrompt:\nline one\nline two\n\nRepo path:\n/repo\n\nRelated task id:\nT9");
}

TEST(CouncilStartText, AcceptanceCarriesTheResponseFormat) {
  CouncilRun run{"R1", "review", "text", "markdown", true};
  EXPECT_EQ(BuildCouncilTaskAcceptanceJson(run, {"R1", "a <b> & c", "", "", ""}, "risk-reviewer"),
            R"({"council":{"council_mode":"review","only_unanimous":true,"output_mode":"markdown",)"
            R"("response_format":{"findings":[{"confidence":"low|medium|high","proposal":"string",)"
            R"("rationale":"string","summary":"string","tags":[],"target_refs":{},"title":"string"}],)"
            R"("reviewer_role":"risk-reviewer"},"reviewer_role":"risk-reviewer",)"
            R"("target":{"prompt":"a \u003cb\u003e \u0026 c","repo_path":"","target_file":"","task_id":""},)"
            R"("target_type":"text"},"mode":"analysis"})");
}

using CouncilStartTest = CouncilDbTest;

TEST_F(CouncilStartTest, InvalidInputIsReportedInOrderAndWritesNothing) {
  // The id is taken by a run that was not started as a council, which shows that a council cannot
  // reuse the id of an ordinary run either. It must exist before the first Footprint, or the seed
  // row itself would count as a difference.
  ASSERT_TRUE(VantryStore(db_).CreateRun({.run_id = "taken", .goal = "an ordinary run"}));
  const std::string before = Footprint();
  struct Case {
    CouncilStartInput in;
    std::string error;
  };
  auto input = [](std::string run, std::string target, std::string mode, std::string type, std::string output) {
    CouncilStartInput in;
    in.run_id = std::move(run);
    in.target = std::move(target);
    in.mode = std::move(mode);
    in.target_type = std::move(type);
    in.output_mode = std::move(output);
    return in;
  };
  // Several cases break more than one rule, so the message reveals which check comes first: with
  // "Review", "Repo" and "JSON" all wrong in letter case, mode is reported, and once it is
  // corrected target-type is, then output. The last case also shows that the id is trimmed before
  // the lookup, since " taken " collides with "taken".
  const std::vector<Case> cases = {
      {input("   ", "t", "", "", ""), "invalid input: run id is required"},
      {input("R1", "  ", "bogus", "", ""),
       "invalid input: at least one of target, target-file, repo-path, or task-id is required"},
      {input("R1", "t", "Review", "Repo", "JSON"), "invalid input: mode must be brainstorm or review"},
      {input("R1", "t", "review", "Repo", "JSON"), "invalid input: target-type must be text, repo, or mixed"},
      {input("R1", "t", "review", "repo", "JSON"), "invalid input: output must be markdown, json, or both"},
      {input(" taken ", "t", "", "", ""), "invalid state: run taken already exists"},
  };
  for (const auto& c : cases) {
    auto started = CouncilStore(db_).StartCouncil(c.in);
    ASSERT_FALSE(started) << c.error;
    EXPECT_EQ(started.error().message, c.error);
  }
  EXPECT_EQ(Footprint(), before);
}

// Mode and output are left unset and the target type is blank, so the values expected below are
// the defaults. Only the task id names a target, which is enough to pass the target check.
TEST_F(CouncilStartTest, TrimsAndDefaultsAndDispatchesThreeReviewers) {
  CouncilStartInput in;
  in.run_id = "  R1 ";
  in.target_task_id = " T9 ";
  in.target_type = "  ";
  auto started = CouncilStore(db_).StartCouncil(in);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(protocol::ToJson(started->run),
            R"({"run_id":"R1","mode":"brainstorm","target_type":"mixed","output_mode":"both","only_unanimous":false})");
  EXPECT_EQ(protocol::ToJson(started->input), R"({"run_id":"R1","task_id":"T9"})");
  EXPECT_EQ(protocol::ToJson(started->reviewers),
            R"([{"reviewer_role":"architecture-reviewer","task_id":"CR1","status":"dispatched"},)"
            R"({"reviewer_role":"implementation-reviewer","task_id":"CR2","status":"dispatched"},)"
            R"({"reviewer_role":"risk-reviewer","task_id":"CR3","status":"dispatched"}])");
  EXPECT_EQ(Scalar("SELECT goal || '|' || summary || '|' || status FROM runs"),
            "Council review for task T9|brainstorm council (mixed)|running");
  // The join walks from task to attempt to thread, so a reviewer shows up only if all three rows
  // exist and are linked. A task is already dispatched while its thread is still pending.
  EXPECT_EQ(Scalar("SELECT group_concat(t.task_id || ':' || t.status || ':' || th.assigned_to || ':' || "
                   "th.status, ' ') FROM tasks t JOIN task_attempts a USING (run_id, task_id) "
                   "JOIN threads th ON th.thread_id = a.thread_id"),
            "CR1:dispatched:architecture-reviewer:pending CR2:dispatched:implementation-reviewer:pending "
            "CR3:dispatched:risk-reviewer:pending");
  // Reviewers get no branch and no worktree, so all three attempts must have both columns null.
  EXPECT_EQ(Scalar("SELECT count(*) FROM task_attempts WHERE branch_name IS NULL AND worktree_path IS NULL"), "3");
  // The dispatch payload carries the response format to the reviewer.
  EXPECT_EQ(Scalar("SELECT json_extract(payload_json, '$.acceptance.council.response_format.reviewer_role')"
                   " FROM messages WHERE to_agent = 'risk-reviewer'"),
            "risk-reviewer");
  // The inner query fixes the order by event_id before the names are joined. One run event, four
  // events for each of three reviewers and the closing council_started make fourteen.
  EXPECT_EQ(Scalar("SELECT group_concat(event_type, ' ') FROM (SELECT event_type FROM events ORDER BY event_id)"),
            "run_initialized task_added task_ready thread_created task_dispatched task_added task_ready "
            "thread_created task_dispatched task_added task_ready thread_created task_dispatched council_started");
  EXPECT_EQ(Scalar("SELECT count(DISTINCT created_at) FROM events"), "1");
}

// A failure at the last row rolls back everything the start wrote before it.
TEST_F(CouncilStartTest, AFailureLateInTheStartLeavesNothing) {
  // The trigger refuses only the third reviewer's row, so the failure comes after the rows of the
  // earlier reviewers have been accepted.
  Exec(
      "CREATE TRIGGER refuse_risk BEFORE INSERT ON council_reviewers WHEN NEW.task_id = 'CR3'"
      " BEGIN SELECT RAISE(ABORT, 'no room for risk'); END");
  const std::string before = Footprint();
  CouncilStartInput in;
  in.run_id = "R1";
  in.target = "t";
  auto started = CouncilStore(db_).StartCouncil(in);
  ASSERT_FALSE(started);
  // The message joins the failing step's own context with the text raised by the trigger.
  EXPECT_EQ(started.error().message, "insert council reviewer row: no room for risk");
  EXPECT_EQ(Footprint(), before);
}

}  // namespace
}  // namespace store
