/*
 * Checks the way from a proposal's wording to finished, numbered groups. The key test runs each
 * proposal through both similarity modes. The grouping tests write findings as short rows, which
 * MakeFindings turns into full records; GroupCouncilFindings groups them, and the main table
 * compares the outcome as one string made by Describe. Reviewers are passed in by hand, so no
 * database is needed.
 */
#include <gtest/gtest.h>

#include "store/council/council_store.h"

namespace store {
namespace {

// In byte order these values run architecture, implementation, risk, which is the order the
// expected supporter and dissenter lists use.
constexpr const char* kArch = "architecture-reviewer";
constexpr const char* kImpl = "implementation-reviewer";
constexpr const char* kRisk = "risk-reviewer";

TEST(CouncilProposalGroupKey, NormalAndStrictKeys) {
  struct Case {
    const char* proposal;
    const char* normal;
    const char* strict;
  };
  // In "Split config.yaml into 2 files" the normal key loses "into" as a stop word and "2" as too
  // short, then sorts the rest. "naïve" falls apart into "na" and "ve", both under three letters,
  // so only "retry" remains. The KELVIN SIGN literal is split in two because the "ee" after \xaa
  // would otherwise be read as more hex digits.
  const Case cases[] = {
      {"Add caching to the API layer", "api caching layer", "add caching to the api layer"},
      {"API layer: add caching", "api caching layer", "api layer add caching"},
      {"Use a cache for the API layer!", "api cache layer", "use a cache for the api layer"},
      {"Split config.yaml into 2 files", "config files split yaml", "split config yaml into 2 files"},
      {"Keep it", "keep it", "keep it"},  // only stop words: the strict key
      {"  cache cache CACHE layer  ", "cache layer", "cache cache cache layer"},
      {"naïve retry", "retry", "na ve retry"},  // letters outside ASCII separate
      {"\xe2\x84\xaa"
       "eep the \xc4\xb0ndex",
       "index", "keep the index"},  // KELVIN SIGN, I WITH DOT
      {"bad \xff byte", "bad byte", "bad byte"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CouncilProposalGroupKey(c.proposal, CouncilSimilarity::Normal), c.normal) << c.proposal;
    EXPECT_EQ(CouncilProposalGroupKey(c.proposal, CouncilSimilarity::Strict), c.strict) << c.proposal;
  }
}

// The defaults let a row give just role and proposal. The pointers own nothing, so the text behind
// them must live until MakeFindings has copied it.
struct FindingRow {
  const char* role;
  const char* proposal;
  const char* rationale = "";
  const char* tags_json = "[]";
};

// Findings numbered per reviewer in the order given, as a tally collects them.
std::vector<CouncilFinding> MakeFindings(const std::vector<FindingRow>& rows) {
  std::vector<CouncilFinding> out;
  std::map<std::string, int> per_role;
  for (const auto& s : rows) {
    CouncilFinding f;
    f.run_id = "R1";
    f.reviewer_role = s.role;
    char id[16];
    // The count rises before it is printed, so each role starts at f01 and keeps its own sequence
    // even when rows of different roles alternate.
    std::snprintf(id, sizeof id, "f%02d", ++per_role[s.role]);
    f.finding_id = id;
    f.proposal = s.proposal;
    f.rationale = s.rationale;
    f.confidence = "high";
    f.tags_json = s.tags_json;
    out.push_back(f);
  }
  return out;
}

// One line per group: id, bucket, support, proposal, supporters | dissenters,
// source findings, tags, rationale.
std::string Describe(const std::vector<CouncilGroup>& groups) {
  std::string out;
  for (const auto& g : groups) {
    // The JSON members are printed as stored, escapes included. Each group ends with a newline, so
    // a missing or extra group changes the string too.
    out += g.group_id + " " + g.bucket + " " + std::to_string(g.support_count) + " \"" + g.proposal + "\" " +
           g.supporters_json + "|" + g.dissenters_json + " " + g.source_finding_ids_json + " " + g.tags_json + " \"" +
           g.rationale_summary + "\"\n";
  }
  return out;
}

TEST(GroupCouncilFindings, SupportBucketsOrderAndMembers) {
  struct Case {
    const char* name;
    CouncilSimilarity similarity;
    std::vector<FindingRow> findings;
    std::string want;
  };
  // In the second case rows one and four both reduce to "config files split yaml", giving two
  // supporters, while "Use a cache" and "use   A CACHE!" reduce to "cache" but come from one
  // reviewer, so support stays 1. In the third, "use caching" and "Add caching" meet at "caching",
  // and U, Z, a is the byte order of the rest. In the last, " a " is trimmed and joins "a", while
  // the blank, 3 and null are skipped.
  const std::vector<Case> cases = {
      {"three wordings of one proposal reach consensus",
       CouncilSimilarity::Normal,
       {{kRisk, "api caching layer"},
        {kArch, "Add caching to the API layer", "fewer round trips"},
        {kImpl, "API layer: add caching", "later rationale"}},
       "grp_01 consensus 3 \"api caching layer\" "
       "[\"architecture-reviewer\",\"implementation-reviewer\",\"risk-reviewer\"]|[] "
       "[\"architecture-reviewer:f01\",\"implementation-reviewer:f01\",\"risk-reviewer:f01\"] [] "
       "\"fewer round trips\"\n"},
      {"two agree and the silent reviewer dissents; one reviewer twice counts once",
       CouncilSimilarity::Normal,
       {{kImpl, "Split config.yaml into 2 files"},
        {kArch, "Use a cache"},
        {kArch, "use   A CACHE!"},
        {kArch, "split config yaml into files"}},
       "grp_01 majority 2 \"Split config.yaml into 2 files\" "
       "[\"architecture-reviewer\",\"implementation-reviewer\"]|[\"risk-reviewer\"] "
       "[\"architecture-reviewer:f03\",\"implementation-reviewer:f01\"] [] \"\"\n"
       "grp_02 minority 1 \"Use a cache\" [\"architecture-reviewer\"]|"
       "[\"implementation-reviewer\",\"risk-reviewer\"] "
       "[\"architecture-reviewer:f01\",\"architecture-reviewer:f02\"] [] \"\"\n"},
      {"equal support sorts by proposal bytes, upper case first; cache and caching stay apart",
       CouncilSimilarity::Normal,
       {{kArch, "use caching"},
        {kImpl, "Use a cache"},
        {kRisk, "Add caching"},
        {kRisk, "Zebra stripes"},
        {kRisk, "apple pie"}},
       "grp_01 majority 2 \"use caching\" [\"architecture-reviewer\",\"risk-reviewer\"]|"
       "[\"implementation-reviewer\"] [\"architecture-reviewer:f01\",\"risk-reviewer:f01\"] [] \"\"\n"
       "grp_02 minority 1 \"Use a cache\" [\"implementation-reviewer\"]|"
       "[\"architecture-reviewer\",\"risk-reviewer\"] [\"implementation-reviewer:f01\"] [] \"\"\n"
       "grp_03 minority 1 \"Zebra stripes\" [\"risk-reviewer\"]|"
       "[\"architecture-reviewer\",\"implementation-reviewer\"] [\"risk-reviewer:f02\"] [] \"\"\n"
       "grp_04 minority 1 \"apple pie\" [\"risk-reviewer\"]|"
       "[\"architecture-reviewer\",\"implementation-reviewer\"] [\"risk-reviewer:f03\"] [] \"\"\n"},
      {"strict mode keeps word order apart",
       CouncilSimilarity::Strict,
       {{kArch, "Add caching to the API layer"},
        {kImpl, "API layer: add caching"},
        {kRisk, "add caching, to the API layer"}},
       "grp_01 majority 2 \"Add caching to the API layer\" [\"architecture-reviewer\",\"risk-reviewer\"]|"
       "[\"implementation-reviewer\"] [\"architecture-reviewer:f01\",\"risk-reviewer:f01\"] [] \"\"\n"
       "grp_02 minority 1 \"API layer: add caching\" [\"implementation-reviewer\"]|"
       "[\"architecture-reviewer\",\"risk-reviewer\"] [\"implementation-reviewer:f01\"] [] \"\"\n"},
      {"tags are the trimmed, sorted union of the string tags; unreadable tags add nothing",
       CouncilSimilarity::Normal,
       {{kArch, "Retry flaky calls", "", R"(["b"," a ",""])"},
        {kImpl, "retry flaky calls", "", R"(["a",3,null,"c\u003c"])"},
        {kRisk, "Retry flaky calls", "", "not json"}},
       "grp_01 consensus 3 \"Retry flaky calls\" "
       "[\"architecture-reviewer\",\"implementation-reviewer\",\"risk-reviewer\"]|[] "
       "[\"architecture-reviewer:f01\",\"implementation-reviewer:f01\",\"risk-reviewer:f01\"] "
       "[\"a\",\"b\",\"c\\u003c\"] \"\"\n"},
  };
  // Deliberately unsorted roles: the expected lists hold only if the grouping sorts them itself.
  const std::vector<CouncilReviewer> reviewers = {
      {kRisk, "CR3", "done"}, {kArch, "CR1", "done"}, {kImpl, "CR2", "done"}};
  for (const auto& c : cases) {
    auto groups = GroupCouncilFindings("R1", MakeFindings(c.findings), reviewers, c.similarity);
    EXPECT_EQ(Describe(groups), c.want) << c.name;
    for (const auto& g : groups) EXPECT_EQ(g.run_id, "R1") << c.name;
  }
  // Groups arise from findings alone; reviewers without any finding produce none.
  EXPECT_TRUE(GroupCouncilFindings("R1", {}, reviewers, CouncilSimilarity::Normal).empty());
}

TEST(GroupCouncilFindings, IdsGrowPastTwoDigits) {
  std::vector<FindingRow> rows;
  std::vector<std::string> proposals;
  // Starting at 1000 keeps every number at four digits, so byte order equals numeric order and the
  // last group is number 1100.
  for (int i = 0; i < 101; ++i) proposals.push_back("proposal number " + std::to_string(1000 + i));
  // Runs as a second loop because the rows borrow pointers from `proposals`; adding more strings
  // while rows exist could move them and leave the pointers dangling.
  for (const auto& p : proposals) rows.push_back({kArch, p.c_str()});
  // With one reviewer every group has support 1, so the proposal text alone decides the order.
  auto groups = GroupCouncilFindings("R1", MakeFindings(rows), {{kArch, "CR1", "done"}}, CouncilSimilarity::Normal);
  ASSERT_EQ(groups.size(), 101u);
  EXPECT_EQ(groups[0].group_id, "grp_01");
  EXPECT_EQ(groups[99].group_id, "grp_100");
  EXPECT_EQ(groups[100].group_id, "grp_101");
  EXPECT_EQ(groups[100].proposal, "proposal number 1100");
}

}  // namespace
}  // namespace store
