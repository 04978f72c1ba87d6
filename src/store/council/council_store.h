// CouncilStore: three-reviewer reviews on top of the scheduler. A council is
// an ordinary run with three reviewer tasks dispatched at once; the store
// starts it, waits for the reviewers, tallies their structured findings into
// consensus, majority and minority groups, and builds and records the
// report. Like VantryStore it holds only the open database handle, and each
// writing operation is one IMMEDIATE transaction that writes nothing when it
// fails.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/poll.h"
#include "db/db.h"
#include "store/council/records.h"
#include "store/records.h"

namespace store {

// ---------------------------------------------------------------------------
// The reviewer roles. The position (from 1) gives the task ID "CR<n>"; the
// role is also the agent that receives the task. Everything downstream
// assumes exactly three reviewers.

struct CouncilReviewerRole {
  std::string_view role, title, summary;
};

inline constexpr std::array<CouncilReviewerRole, 3> kCouncilReviewerRoles = {{
    {"architecture-reviewer", "Council architecture review",
     "Review the target for architecture, boundaries, and interfaces"},
    {"implementation-reviewer", "Council implementation review",
     "Review the target for simplicity, maintainability, and practicality"},
    {"risk-reviewer", "Council risk review", "Review the target for regressions, correctness, and operability risks"},
}};

inline constexpr int kCouncilReviewerCount = static_cast<int>(kCouncilReviewerRoles.size());

// The buckets in report order.
inline constexpr std::array<std::string_view, 3> kCouncilBuckets = {"consensus", "majority", "minority"};

// Number of groups per bucket.
using CouncilCounts = std::map<std::string, int64_t>;

// ---------------------------------------------------------------------------
// Inputs and results.

struct CouncilStartInput {
  std::string run_id, target, target_file, repo_path, target_task_id, target_type, mode, output_mode;
  bool only_unanimous = false;
};

struct CouncilStartResult {
  CouncilRun run;
  CouncilInput input;
  std::vector<CouncilReviewer> reviewers;  // in role-table order
};

struct CouncilWaitInput {
  std::string run_id;
  std::optional<std::chrono::milliseconds> timeout;  // none: no time-out
};

struct CouncilWaitResult {
  bool woke = false;
  std::string run_id;
  bool all_complete = false;
  // In role order; none when a time-out could not read them.
  std::optional<std::vector<CouncilReviewer>> reviewer_statuses;
};

struct CouncilReviewerStatuses {
  std::vector<CouncilReviewer> reviewers;  // role ascending, status read from tasks
  bool all_complete = false;
};

enum class CouncilSimilarity { Normal, Strict };

struct CouncilTallyInput {
  std::string run_id, similarity;
};

struct CouncilTallyResult {
  std::string run_id, similarity;
  CouncilCounts counts;  // only the buckets that occur
  std::vector<CouncilGroup> grouped_recommendations;
};

struct CouncilReportInput {
  std::string run_id, show;
};

struct CouncilReportResult {
  std::string run_id;
  std::vector<std::string> show;
  CouncilCounts summary;  // all three buckets
  std::vector<CouncilGroup> grouped_recommendations;
  std::string markdown;
  std::vector<CouncilReportArtifact> report_artifacts;
};

struct CouncilPersistReportInput {
  std::string run_id;
  std::vector<std::string> show;
  CouncilCounts summary;
  std::string markdown_path;
};

struct CouncilGroupList {
  std::vector<CouncilGroup> groups;
  bool tallied = false;
};

// What a reviewer returns in its result message.
struct CouncilFindingOutput {
  std::string title, summary, proposal, rationale, confidence;
  std::string tags, target_refs;  // raw JSON text; empty when absent
};

struct CouncilReviewerOutput {
  std::string reviewer_role;
  std::vector<CouncilFindingOutput> findings;
};

// ---------------------------------------------------------------------------
// The store.

class CouncilStore {
 public:
  explicit CouncilStore(db::Db& db) : db_(db) {}

  Result<CouncilStartResult> StartCouncil(const CouncilStartInput& input);

  Result<CouncilWaitResult> WaitForCouncil(const Context& ctx, const CouncilWaitInput& input);
  // "run not found: council run <id> not found" when the run has no council.
  Result<CouncilRun> GetCouncilRun(std::string_view run_id);
  Result<CouncilReviewerStatuses> GetCouncilReviewerStatuses(std::string_view run_id);

  Result<CouncilTallyResult> TallyCouncil(const CouncilTallyInput& input);
  Result<std::vector<CouncilFinding>> CollectCouncilFindings(std::string_view run_id,
                                                             const std::vector<CouncilReviewer>& reviewers);
  // The newest "result" message of the thread of the task's latest attempt.
  Result<Message> LoadCouncilReviewerResultMessage(std::string_view run_id, std::string_view task_id);
  Result<bool> HasCouncilTallyEvent(std::string_view run_id);

  // Reads only; the caller writes the file and then records it.
  Result<CouncilReportResult> BuildCouncilReport(const CouncilReportInput& input);
  Status PersistCouncilReport(const CouncilPersistReportInput& input);
  // An input holding only the run ID when the council recorded none.
  Result<CouncilInput> GetCouncilInput(std::string_view run_id);
  Result<CouncilGroupList> ListCouncilGroups(std::string_view run_id);

 private:
  db::Db& db_;
};

// ---------------------------------------------------------------------------
// Start helpers.

Result<CouncilInput> NormalizeCouncilInput(const CouncilStartInput& input);
Result<CouncilRun> NormalizeCouncilRun(const CouncilStartInput& input);
std::string BuildCouncilRunGoal(const CouncilInput& input);
std::string BuildCouncilRunSummary(const CouncilRun& run, const CouncilInput& input);
std::string BuildCouncilTaskAcceptanceJson(const CouncilRun& run, const CouncilInput& input, std::string_view role);
std::string BuildCouncilTaskBody(const CouncilRun& run, const CouncilInput& input, std::string_view role);
// One line (white space runs collapsed to single spaces) of at most
// `max_len` bytes, "..." included; never cuts a UTF-8 character in half.
std::string TruncateSingleLine(std::string_view value, int max_len);

// ---------------------------------------------------------------------------
// Tally helpers.

// "normal" (also for blank) or "strict", else invalid input.
Result<CouncilSimilarity> ParseCouncilSimilarity(std::string_view similarity);
std::string_view CouncilSimilarityName(CouncilSimilarity similarity);

Result<CouncilReviewerOutput> ParseCouncilReviewerOutput(std::string_view expected_role, const Message& message);
// Blank or "null" give "[]" / "{}"; anything else must decode as an array /
// object and comes back compact with object keys in byte order.
Result<std::string> NormalizeOptionalJsonArray(std::string_view raw);
Result<std::string> NormalizeOptionalJsonObject(std::string_view raw);

// Lower-case text as far as matching ASCII words needs: "A"-"Z" and the two
// characters outside ASCII whose lower case is ASCII (KELVIN SIGN to "k",
// LATIN CAPITAL LETTER I WITH DOT ABOVE to "i"); every other byte is kept.
std::string LowerCaseForMatching(std::string_view text);
std::vector<std::string> ProposalTokens(std::string_view proposal);
std::string CouncilProposalGroupKey(std::string_view proposal, CouncilSimilarity similarity);
// Groups in final order with their IDs; cannot fail.
std::vector<CouncilGroup> GroupCouncilFindings(std::string_view run_id, const std::vector<CouncilFinding>& findings,
                                               const std::vector<CouncilReviewer>& reviewers,
                                               CouncilSimilarity similarity);
std::string CouncilBucketForSupport(int64_t support_count);

// ---------------------------------------------------------------------------
// Report helpers.

// The buckets to show, in the order given; blank means the run's default.
Result<std::vector<std::string>> NormalizeCouncilReportShow(std::string_view raw, const CouncilRun& run);
CouncilCounts CouncilGroupSummary(const std::vector<CouncilGroup>& groups);
CouncilCounts NormalizeCouncilSummary(const CouncilCounts& summary);
std::vector<CouncilGroup> SelectCouncilGroupsForReport(const std::vector<CouncilGroup>& groups,
                                                       const std::vector<std::string>& show);
std::string RenderCouncilReportMarkdown(const CouncilRun& run, const CouncilInput& input,
                                        const std::vector<std::string>& show, const CouncilCounts& summary,
                                        const std::vector<CouncilGroup>& selected);
std::string CouncilBucketHeading(std::string_view bucket);
// A JSON array of strings, trimmed, blanks dropped; empty for anything else.
std::vector<std::string> DecodeCouncilStringSlice(std::string_view raw);

// {"<bucket>": <count>, ...} in byte order of the buckets.
std::string CouncilCountsJson(const CouncilCounts& counts);

}  // namespace store
