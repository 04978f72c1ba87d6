/*
 * Checks how reviewer result messages become stored council recommendations. The first tests call
 * the parser and the JSON normalisers directly, without a database. The later ones start a
 * council, let the reviewers finish their inbox threads, call TallyCouncil and then compare the
 * tables with expected text through SQL. The order matters there: a tally is refused until the
 * reviewers have ended successfully, and its error messages are compared word for word, so
 * rewording one in the store breaks these tests.
 */
#include <gtest/gtest.h>

#include "store/council/council_store.h"
#include "store/council/test_fixture.h"
#include "store/vantry/vantry_store.h"

namespace store {
namespace {

constexpr const char* kArch = "architecture-reviewer";

// Sets just the kind and the two texts that the parser cases vary; the other members keep their
// defaults, so no case below depends on a thread, a sender or a time.
Message ResultMessage(std::string body, std::string payload) {
  Message m;
  m.kind = "result";
  m.body = std::move(body);
  m.payload_json = std::move(payload);
  return m;
}

TEST(ParseCouncilReviewerOutput, PicksTheFirstUsableCandidate) {
  // The unknown member "extra" is there on purpose: a reviewer may add members of its own without
  // its output being refused.
  const std::string good = R"({"reviewer_role":"architecture-reviewer","findings":[{"proposal":"p"}],"extra":1})";
  struct Case {
    const char* name;
    std::string body, payload;
    std::string error;  // empty: parses, with one finding "p"
  };
  // The body is tried before the payload, and a body that parses as an object settles the result:
  // with the wrong role it fails even though the payload is good. Blank text and {} count as
  // absent, whereas null is a document without a role, hence its different error. Plain text
  // followed by an empty payload reports invalid JSON, not missing output. The last row, 200000
  // brackets deep, must come back as an ordinary error instead of exhausting the stack.
  const std::vector<Case> cases = {
      {"body holds the output", good, "{}", ""},
      {"plain-text body, output in the payload", "Looked at it, see payload.", good, ""},
      {"empty body, output in the payload", "  ", good, ""},
      {"body with the wrong role wins over a good payload", R"({"reviewer_role":"risk-reviewer"})", good,
       "invalid input: reviewer output role risk-reviewer does not match expected architecture-reviewer"},
      {"role compared without trimming", R"({"reviewer_role":" architecture-reviewer"})", "",
       "invalid input: reviewer output role  architecture-reviewer does not match expected architecture-reviewer"},
      {"blank role", R"({"reviewer_role":"  ","findings":[]})", "",
       "invalid input: reviewer output must include reviewer_role"},
      {"null document", "null", "", "invalid input: reviewer output must include reviewer_role"},
      {"both empty", "", "", "invalid input: reviewer result message did not contain council output JSON"},
      {"both empty objects", " {} ", "{}",
       "invalid input: reviewer result message did not contain council output JSON"},
      {"text only", "all good", "{}", "invalid input: reviewer output must be valid JSON"},
      {"not an object", R"(["architecture-reviewer"])", "", "invalid input: reviewer output must be valid JSON"},
      {"role of the wrong kind", R"({"reviewer_role":7})", "", "invalid input: reviewer output must be valid JSON"},
      {"findings not a list", R"({"reviewer_role":"architecture-reviewer","findings":{}})", "",
       "invalid input: reviewer output must be valid JSON"},
      {"a finding not an object", R"({"reviewer_role":"architecture-reviewer","findings":["p"]})", "",
       "invalid input: reviewer output must be valid JSON"},
      {"a member of the wrong kind", R"({"reviewer_role":"architecture-reviewer","findings":[{"title":1}]})", "",
       "invalid input: reviewer output must be valid JSON"},
      {"truncated JSON", R"({"reviewer_role":"architecture-reviewer","findings":[)", "",
       "invalid input: reviewer output must be valid JSON"},
      {"nested far too deep", std::string(200000, '[') + std::string(200000, ']'), "",
       "invalid input: reviewer output must be valid JSON"},
  };
  for (const auto& c : cases) {
    auto out = ParseCouncilReviewerOutput(kArch, ResultMessage(c.body, c.payload));
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().message;
      // Must be an ASSERT, because the next line indexes findings[0], which is undefined on an
      // empty list.
      ASSERT_EQ(out->findings.size(), 1u) << c.name;
      EXPECT_EQ(out->findings[0].proposal, "p") << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().message, c.error) << c.name;
      EXPECT_TRUE(out.error().Is(ErrorKind::InvalidInput)) << c.name;
    }
  }
}

TEST(ParseCouncilReviewerOutput, KeepsTagsAndRefsAsRawJsonAndNullAsEmpty) {
  // A null finding stays in the list as an empty one, so later findings keep their position. Tags
  // given as a plain string also pass here, with their quotes kept: the parser leaves the kind of
  // tags and target_refs to the normalisers, which is why the tally can name the finding at fault.
  auto out = ParseCouncilReviewerOutput(
      kArch, ResultMessage(R"({"reviewer_role":"architecture-reviewer","findings":[null,)"
                           R"({"title":null,"tags":"security","target_refs":{"b":1,"a":[2.50]}}]})",
                           ""));
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->findings.size(), 2u);
  EXPECT_EQ(out->findings[0].tags, "");
  EXPECT_EQ(out->findings[1].title, "");
  EXPECT_EQ(out->findings[1].tags, R"("security")");
  // Normalising sorts the keys and rewrites 2.50 as 2.5. The fallback "?" is no possible
  // normalised object, so a failure shows up as a mismatch.
  EXPECT_EQ(NormalizeOptionalJsonObject(out->findings[1].target_refs).value_or("?"), R"({"a":[2.5],"b":1})");
}

TEST(NormalizeOptionalJson, EmptyValuesAndKinds) {
  EXPECT_EQ(NormalizeOptionalJsonArray("").value_or("?"), "[]");
  EXPECT_EQ(NormalizeOptionalJsonArray(" null ").value_or("?"), "[]");
  EXPECT_EQ(NormalizeOptionalJsonArray(R"([ "a", {"z":1,"a":<>} ])").value_or("?"), "?");
  EXPECT_EQ(NormalizeOptionalJsonArray(R"([ "a<", {"z":1,"a":2} ])").value_or("?"), R"(["a\u003c",{"a":2,"z":1}])");
  // A value of the wrong kind is an error and does not fall back to the empty array, unlike empty
  // text or null above.
  EXPECT_FALSE(NormalizeOptionalJsonArray(R"("security")"));
  EXPECT_FALSE(NormalizeOptionalJsonArray("{}"));
  EXPECT_EQ(NormalizeOptionalJsonObject("null").value_or("?"), "{}");
  EXPECT_EQ(NormalizeOptionalJsonObject(R"({"b":[],"a":1e2})").value_or("?"), R"({"a":100,"b":[]})");
  EXPECT_FALSE(NormalizeOptionalJsonObject("[]"));
  EXPECT_FALSE(NormalizeOptionalJsonObject("{"));
}

using CouncilTallyTest = CouncilDbTest;

// The text of one finding without the list brackets, so that it can be passed as a reviewer's
// whole list or joined to another finding with a comma.
const std::string kCaching = R"({"proposal":"Add caching to the API layer","confidence":"high","tags":["perf"]})";

// Each case: the architecture reviewer's second finding is bad. The tally
// names the reviewer and the finding and stores nothing.
TEST_F(CouncilTallyTest, BadFindingsNameTheReviewerAndFinding) {
  struct Case {
    std::string finding, error;
  };
  // The rows also fix the order of the checks. A bogus confidence with bad tags reports the tags,
  // and a null finding, which lacks both confidence and proposal, reports the confidence; so tags
  // come before confidence and confidence before proposal. "High" is refused because case counts.
  const std::vector<Case> cases = {
      {R"({"proposal":"p","confidence":"low","tags":"security"})", "tags must be a JSON array"},
      {R"({"proposal":"p","confidence":"low","tags":{"a":1}})", "tags must be a JSON array"},
      {R"({"proposal":"p","confidence":"low","target_refs":["x"]})", "target_refs must be a JSON object"},
      {R"({"proposal":"p","confidence":"High"})", "confidence must be low, medium, or high"},
      {R"({"proposal":"p"})", "confidence must be low, medium, or high"},
      {R"({"proposal":"  ","confidence":"low"})", "proposal is required"},
      {R"({"confidence":"bogus","tags":1})", "tags must be a JSON array"},  // checked first
      {"null", "confidence must be low, medium, or high"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own run, R1 to R8, as they share one database and must not read each
    // other's messages.
    std::string run = std::string("R").append(std::to_string(++n));
    StartCouncil(run);
    // The valid finding goes first, so the bad one is reported as finding 2: the numbers in the
    // messages start at 1.
    FinishAll(run, kCaching + "," + c.finding, kCaching, kCaching);
    auto tallied = CouncilStore(db_).TallyCouncil({run, ""});
    ASSERT_FALSE(tallied) << c.finding;
    EXPECT_EQ(tallied.error().message, "invalid input: reviewer architecture-reviewer finding 2 " + c.error)
        << c.finding;
  }
  // The counts cover all the runs above, so they also show that the valid findings next to a bad
  // one were not kept.
  EXPECT_EQ(Scalar("SELECT count(*) FROM council_findings") + "/" + Scalar("SELECT count(*) FROM council_groups") +
                "/" + Scalar("SELECT count(*) FROM events WHERE event_type = 'council_tallied'"),
            "0/0/0");
}

TEST_F(CouncilTallyTest, StoresNormalisedFindingsAndGroups) {
  StartCouncil("R1");
  // The padded fields must be stored trimmed. Here " high " is accepted although "High" is not:
  // confidence is trimmed but its case is not folded.
  FinishAll("R1",
            R"({"title":" T ","summary":" S ","proposal":" Add caching to the API layer ","rationale":" R ",)"
            R"("confidence":" high ","target_refs":{"z":1,"a":"x"}})",
            R"({"proposal":"API layer: add caching","confidence":"low","tags":null})", "");
  auto tallied = CouncilStore(db_).TallyCouncil({" R1 ", " normal "});
  ASSERT_TRUE(tallied) << tallied.error().message;
  EXPECT_EQ(tallied->run_id, "R1");
  EXPECT_EQ(tallied->similarity, "normal");
  // The two proposals use the same words in another order and fall into one group under normal
  // similarity. Two of three reviewers support it, which makes it a majority, and the third, with
  // an empty list, appears below as the dissenter.
  EXPECT_EQ(CouncilCountsJson(tallied->counts), R"({"majority":1})");
  // In SQL, || with a NULL operand gives NULL, and group_concat skips NULLs. A row would therefore
  // vanish from the text if a column were NULL, so absent fields have to be stored as empty text,
  // [] or {}.
  EXPECT_EQ(Scalar("SELECT group_concat(reviewer_role || '|' || finding_id || '|' || title || '|' || summary || '|' ||"
                   " proposal || '|' || rationale || '|' || confidence || '|' || tags_json || '|' ||"
                   " target_refs_json, char(10)) FROM council_findings"),
            "architecture-reviewer|f01|T|S|Add caching to the API layer|R|high|[]|{\"a\":\"x\",\"z\":1}\n"
            "implementation-reviewer|f01|||API layer: add caching||low|[]|{}");
  EXPECT_EQ(Scalar("SELECT group_id || '|' || bucket || '|' || support_count || '|' || dissenters_json"
                   " FROM council_groups"),
            "grp_01|majority|2|[\"risk-reviewer\"]");
  EXPECT_EQ(Scalar("SELECT summary || '|' || payload_json FROM events WHERE event_type = 'council_tallied'"),
            "council recommendations grouped|{\"counts\":{\"majority\":1},\"similarity\":\"normal\"}");
}

TEST_F(CouncilTallyTest, RefusesUnfinishedOrFailedReviewersAndUnknownRuns) {
  CouncilStore council(db_);
  EXPECT_EQ(council.TallyCouncil({"  ", ""}).error().message, "invalid input: run id is required");
  StartCouncil("R1");
  // No reviewer of R1 has finished yet, and still the similarity is what gets reported: the input
  // is checked before the state of the reviewers.
  EXPECT_EQ(council.TallyCouncil({"R1", "fuzzy"}).error().message,
            "invalid input: similarity must be strict or normal");
  EXPECT_EQ(council.TallyCouncil({"R1", "Strict"}).error().message,
            "invalid input: similarity must be strict or normal");
  // An ordinary run exists but has no council, and is reported as not found just like an unknown
  // id.
  ASSERT_TRUE(VantryStore(db_).CreateRun({.run_id = "plain", .goal = "g"}));
  auto plain = council.TallyCouncil({"plain", ""});
  EXPECT_EQ(plain.error().message, "run not found: council run plain not found");
  EXPECT_TRUE(plain.error().Is(ErrorKind::RunNotFound));

  Finish("R1", "architecture-reviewer", Output("architecture-reviewer", kCaching));
  EXPECT_EQ(council.TallyCouncil({"R1", ""}).error().message, "invalid state: council reviewers are not complete yet");
  Finish("R1", "implementation-reviewer", Output("implementation-reviewer", kCaching));
  Finish("R1", "risk-reviewer", "gave up", "", ReviewerEnd::Failed);
  // All three reviewers have ended now, so the tally gets past the completeness check and refuses
  // because one of them failed.
  auto failed = council.TallyCouncil({"R1", ""});
  EXPECT_EQ(failed.error().message, "invalid state: reviewer risk-reviewer did not finish successfully");
  // The tally's own reconcile carried the threads into the tasks.
  EXPECT_EQ(Scalar("SELECT group_concat(status, ' ') FROM (SELECT status FROM tasks ORDER BY task_id)"),
            "done done failed");
  EXPECT_EQ(Scalar("SELECT count(*) FROM council_findings"), "0");
}

TEST_F(CouncilTallyTest, AReviewerWithoutAResultMessageIsInvalidState) {
  StartCouncil("R1");
  FinishAll("R1", kCaching, kCaching, kCaching);
  // Changes the message alone. The thread stays done, so the reviewer counts as finished and the
  // tally fails only when it looks for the result.
  Exec("UPDATE messages SET kind = 'progress' WHERE kind = 'result' AND from_agent = 'implementation-reviewer'");
  EXPECT_EQ(CouncilStore(db_).TallyCouncil({"R1", ""}).error().message,
            "invalid state: reviewer task CR2 has no result message");
}

// A repeated tally replaces the previous one whole; one that fails, at
// validation or while writing, leaves the previous one as it was.
TEST_F(CouncilTallyTest, ARepeatedTallyReplacesTheLastOneWholeOrNotAtAll) {
  StartCouncil("R1");
  FinishAll("R1", kCaching, R"({"proposal":"API layer: add caching","confidence":"low"})",
            R"({"proposal":"Use a cache for the API layer","confidence":"low"})");
  CouncilStore council(db_);
  auto normal = council.TallyCouncil({"R1", "normal"});
  ASSERT_TRUE(normal) << normal.error().message;
  // The first two proposals share a group and the third stands alone; strict similarity then
  // separates all three, so the two tallies leave visibly different rows.
  EXPECT_EQ(normal->grouped_recommendations.size(), 2u);
  auto strict = council.TallyCouncil({"R1", "strict"});
  ASSERT_TRUE(strict) << strict.error().message;
  auto groups = [&] {
    return Scalar(
        "SELECT group_concat(group_id || ':' || bucket || ':' || proposal, ' | ') FROM "
        "(SELECT * FROM council_groups ORDER BY group_id)");
  };
  const std::string strict_groups =
      "grp_01:minority:API layer: add caching | grp_02:minority:Add caching to the API layer | "
      "grp_03:minority:Use a cache for the API layer";
  EXPECT_EQ(groups(), strict_groups);
  EXPECT_EQ(Scalar("SELECT count(*) FROM council_findings"), "3");

  // Fails while writing: everything rolls back.
  Exec(
      "CREATE TRIGGER refuse_groups BEFORE INSERT ON council_groups WHEN NEW.group_id = 'grp_02'"
      " BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  // Normal similarity needs two groups, so the trigger fires at the second one, in the middle of
  // the write. The strict groups must still be there afterwards.
  auto refused = council.TallyCouncil({"R1", "normal"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "insert council group: disk says no");
  Exec("DROP TRIGGER refuse_groups");
  EXPECT_EQ(groups(), strict_groups);

  // A newer, broken result from one reviewer: refused before any write.
  Exec(
      "INSERT INTO messages (message_id, thread_id, from_agent, to_agent, kind, summary, body, payload_json,"
      " created_at) SELECT 'msg_newer', thread_id, from_agent, to_agent, 'result', 'again', '{\"reviewer_role\":"
      "\"risk-reviewer\",\"findings\":[{\"proposal\":\"x\",\"confidence\":\"sure\"}]}', '{}',"
      " '2999-01-01T00:00:00Z' FROM messages WHERE kind = 'result' AND from_agent = 'risk-reviewer'");
  // The inserted message is dated 2999, so it is the reviewer's newest result and is read in place
  // of the valid one.
  EXPECT_EQ(council.TallyCouncil({"R1", "normal"}).error().message,
            "invalid input: reviewer risk-reviewer finding 1 confidence must be low, medium, or high");
  EXPECT_EQ(groups(), strict_groups);
  // Events add up where findings and groups are replaced: one for each successful tally, none for
  // the two refusals.
  EXPECT_EQ(Scalar("SELECT count(*) FROM events WHERE event_type = 'council_tallied'"), "2");
}

TEST_F(CouncilTallyTest, NoFindingsAtAllStillCountsAsTallied) {
  StartCouncil("R1");
  FinishAll("R1", "", "", "");
  CouncilStore council(db_);
  // The star reads the bool inside the Result; without it the check would test whether the query
  // succeeded.
  ASSERT_FALSE(*council.HasCouncilTallyEvent("R1"));
  auto tallied = council.TallyCouncil({"R1", ""});
  ASSERT_TRUE(tallied) << tallied.error().message;
  EXPECT_TRUE(tallied->grouped_recommendations.empty());
  EXPECT_EQ(CouncilCountsJson(tallied->counts), "{}");
  EXPECT_TRUE(*council.HasCouncilTallyEvent("R1"));
  auto listed = council.ListCouncilGroups("R1");
  ASSERT_TRUE(listed);
  // With no group rows, only this flag tells a tallied council from one that was never tallied.
  EXPECT_TRUE(listed->tallied);
}

}  // namespace
}  // namespace store
