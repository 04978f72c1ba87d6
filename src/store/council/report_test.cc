/*
 * Checks council reports from the choice of buckets to the stored record. The plain tests call the
 * free functions directly: normalizing the show list, decoding stored string lists and rendering
 * Markdown against a full expected text. The CouncilReportTest cases use a database fixture, start
 * a council first, and then follow the store through building, listing and persisting. Results are
 * mostly compared as joined or whole strings, so a change in order, spacing or wording fails a
 * test.
 */
#include <gtest/gtest.h>

#include "store/council/council_store.h"
#include "store/council/test_fixture.h"

namespace store {
namespace {

// Flattens a list for comparison; an empty list gives an empty string, the same text the tables
// use for "nothing decoded".
std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(NormalizeCouncilReportShow, BucketsInTheOrderGiven) {
  CouncilRun plain{"R1", "brainstorm", "mixed", "both", false};
  // Differs from plain in one flag, so the two blank inputs below show that the flag alone changes
  // the default.
  CouncilRun unanimous = plain;
  unanimous.only_unanimous = true;
  struct Case {
    std::string raw;
    const CouncilRun* run;
    std::string want;  // buckets, or the error
  };
  // The rows cover defaults, order, case, duplicates, the early stop at "all" and both refusals.
  // "consensus majority" fails because a comma is the separator: the whole text is taken as one
  // unknown name.
  const std::vector<Case> cases = {
      {"", &plain, "consensus,majority"},
      {"  ", &unanimous, "consensus"},
      {"minority, Consensus", &plain, "minority,consensus"},
      {"majority,MAJORITY , majority", &plain, "majority"},
      {"consensus,all", &plain, "consensus,majority,minority"},
      {"ALL", &unanimous, "consensus,majority,minority"},
      {"all,bogus", &plain, "consensus,majority,minority"},  // nothing after "all" is examined
      {",,", &plain, "invalid input: show must contain at least one bucket"},
      {"consensus,bogus", &plain, "invalid input: show must contain consensus, majority, minority, or all"},
      {"consensus majority", &plain, "invalid input: show must contain consensus, majority, minority, or all"},
  };
  for (const auto& c : cases) {
    auto show = NormalizeCouncilReportShow(c.raw, *c.run);
    // One column serves both outcomes: the joined buckets on success, the error message otherwise.
    EXPECT_EQ(show ? Joined(*show) : show.error().message, c.want) << c.raw;
  }
}

TEST(DecodeCouncilStringSlice, ListsOfStringsOnly) {
  // In ["a",1] the number discards the valid "a" as well, while in [" b ","","a"] the blank item
  // is merely skipped and the order is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {" null ", ""}, {R"([" b ","","a"])", "b,a"}, {R"(["a",1])", ""}, {R"({"a":"b"})", ""}, {"[", ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(Joined(DecodeCouncilStringSlice(raw)), want) << raw;
}

TEST(RenderCouncilReportMarkdown, GroupLinesAppearOnlyWhenTheyHaveContent) {
  CouncilRun run{"R1", "review", "repo", "both", false};
  // The empty file and the one-space repo path must both leave no line, while the line break
  // inside the prompt must survive.
  CouncilInput input{"R1", "Check the\ncache", "", " ", "T9"};
  // The dissenters keep their "[]" default here, so this group must show no Dissenters line.
  CouncilGroup full;
  full.group_id = "grp_01";
  full.proposal = "Add caching <now>";
  full.bucket = "consensus";
  full.support_count = 3;
  full.supporters_json = R"(["architecture-reviewer","implementation-reviewer","risk-reviewer"])";
  full.rationale_summary = "Fewer round trips";
  full.tags_json = R"(["api","perf"])";
  full.source_finding_ids_json = R"(["architecture-reviewer:f01","risk-reviewer:f02"])";
  // The counterpart of the full group: it has dissenters but no tags or sources, and its rationale
  // is blank, so those three lines must be missing.
  CouncilGroup bare;
  bare.group_id = "grp_02";
  bare.proposal = "Split the config";
  bare.bucket = "minority";
  bare.support_count = 1;
  bare.supporters_json = R"(["risk-reviewer"])";
  bare.dissenters_json = R"(["architecture-reviewer","implementation-reviewer"])";
  bare.rationale_summary = "  ";
  // The buckets are asked for in reverse, and the sections must follow that order although the
  // Summary block keeps its fixed one. The majority bucket has no group and must still get a
  // section.
  EXPECT_EQ(RenderCouncilReportMarkdown(run, input, {"minority", "majority", "consensus"},
                                        {{"consensus", 1}, {"majority", 0}, {"minority", 1}}, {bare, full}),
            "# Council Review Report\n\n"
            "- Run ID: `R1`\n- Mode: `review`\n- Target Type: `repo`\n"
            "- Report Buckets: `minority`, `majority`, `consensus`\n\n"
            "## Target\n\n- Prompt: Check the\ncache\n- Task ID: `T9`\n\n"
            "## Summary\n\n- Consensus: 1\n- Majority: 0\n- Minority: 1\n\n"
            "## Minority\n\n### grp_02\n\nSplit the config\n\n"
            "- Support: 1 of 3 reviewers (`risk-reviewer`)\n"
            "- Dissenters: `architecture-reviewer`, `implementation-reviewer`\n\n"
            "## Majority\n\nNo majority recommendations.\n\n"
            "## Consensus\n\n### grp_01\n\nAdd caching <now>\n\n"
            "- Support: 3 of 3 reviewers (`architecture-reviewer`, `implementation-reviewer`, `risk-reviewer`)\n"
            "- Rationale: Fewer round trips\n- Tags: `api`, `perf`\n"
            "- Source Findings: `architecture-reviewer:f01`, `risk-reviewer:f02`\n\n");
}

using CouncilReportTest = CouncilDbTest;

// Separates a council that was not tallied, which is refused, from one whose tally found nothing,
// which gives a report with zero counts.
TEST_F(CouncilReportTest, NeedsATallyAndReportsAnEmptyOne) {
  // The default set here is what makes the empty show value below resolve to consensus alone.
  StartCouncil("R1", ReportDefault::ConsensusOnly);
  CouncilStore council(db_);
  EXPECT_EQ(council.BuildCouncilReport({"R1", ""}).error().message,
            "invalid state: council groups are not available; run council tally first");
  EXPECT_EQ(council.BuildCouncilReport({" ", ""}).error().message, "invalid input: run id is required");
  EXPECT_EQ(council.BuildCouncilReport({"R9", ""}).error().message, "run not found: council run R9 not found");

  FinishAll("R1", "", "", "");
  ASSERT_TRUE(council.TallyCouncil({"R1", ""}));
  // Removing the input row exercises the fallback of GetCouncilInput; the report must still build
  // and say that no target was recorded.
  Exec("DELETE FROM council_inputs");
  auto report = council.BuildCouncilReport({"R1", ""});
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(Joined(report->show), "consensus");
  EXPECT_EQ(CouncilCountsJson(report->summary), R"({"consensus":0,"majority":0,"minority":0})");
  EXPECT_EQ(report->markdown,
            "# Council Review Report\n\n- Run ID: `R1`\n- Mode: `brainstorm`\n- Target Type: `mixed`\n"
            "- Report Buckets: `consensus`\n\n## Target\n\n- No explicit target metadata was recorded.\n\n"
            "## Summary\n\n- Consensus: 0\n- Majority: 0\n- Minority: 0\n\n"
            "## Consensus\n\nNo consensus recommendations.\n\n");
  EXPECT_EQ(Scalar("SELECT count(*) FROM council_reports"), "0");  // building writes nothing
}

TEST_F(CouncilReportTest, GroupsListByBucketThenSupportThenIdText) {
  StartCouncil("R1");
  // The rows are inserted out of order so that each sort key matters: "other" goes last despite
  // its support of 3, grp_09 leads the minority groups with support 2, and the tie at support 1
  // puts grp_100 before grp_11 by text.
  for (const char* row : {"'grp_11', 'minority', 1", "'grp_100', 'minority', 1", "'grp_02', 'majority', 2",
                          "'grp_03', 'other', 3", "'grp_01', 'consensus', 3", "'grp_09', 'minority', 2"})
    Exec(std::string("INSERT INTO council_groups (run_id, group_id, bucket, support_count, proposal) VALUES ('R1', ") +
         row + ", 'p')");
  auto listed = CouncilStore(db_).ListCouncilGroups("R1");
  ASSERT_TRUE(listed) << listed.error().message;
  // No tally was run in this test; the presence of groups is enough to set the flag.
  EXPECT_TRUE(listed->tallied);
  std::vector<std::string> ids;
  for (const auto& g : listed->groups) ids.push_back(g.group_id);
  EXPECT_EQ(Joined(ids), "grp_01,grp_02,grp_09,grp_100,grp_11,grp_03");
}

// Persists twice for one run and checks that the row is replaced while the events accumulate.
TEST_F(CouncilReportTest, PersistingAgainKeepsTheFirstCreationTime) {
  StartCouncil("R1");
  CouncilStore council(db_);
  // The spaces around the path must be gone in both the row and the event.
  ASSERT_TRUE(council.PersistCouncilReport({"R1", {"consensus"}, {{"consensus", 2}}, " /tmp/a.md "}));
  std::string created = Scalar("SELECT created_at FROM council_reports");
  ASSERT_TRUE(council.PersistCouncilReport({"R1", {"minority", "consensus"}, {}, "/tmp/b.md"}));
  // The closing "11" is two comparisons printed as 1 each: created_at still equals the first
  // value, and updated_at has moved away from it. The second call passes an empty summary, which
  // must be stored as three zeros.
  EXPECT_EQ(Scalar("SELECT show_json || '|' || summary_json || '|' || markdown_path || '|' ||"
                   " (created_at = '" +
                   created + "') || (updated_at <> created_at) FROM council_reports"),
            R"(["minority","consensus"]|{"consensus":0,"majority":0,"minority":0}|/tmp/b.md|11)");
  // Both calls must leave their own event, so the first path and bucket list remain readable here
  // after the row has been overwritten.
  EXPECT_EQ(Scalar("SELECT group_concat(summary || ' ' || payload_json, ' | ') FROM events"
                   " WHERE event_type = 'council_reported'"),
            R"(council report generated {"markdown_path":"/tmp/a.md","show":["consensus"]} | )"
            R"(council report generated {"markdown_path":"/tmp/b.md","show":["minority","consensus"]})");
  EXPECT_EQ(council.PersistCouncilReport({"R9", {}, {}, ""}).error().message,
            "run not found: council run R9 not found");
}

}  // namespace
}  // namespace store
