// Council report: the groups of the latest tally, the buckets chosen to be
// shown, rendered as Markdown; and the record of a report once its file is
// in place.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/strings.h"
#include "base/time.h"
#include "store/council/council_store.h"
#include "store/stored_json.h"
#include "store/vantry/run_status.h"
#include "store/vantry/vantry_store.h"

namespace store {

namespace {

Error InvalidInput(std::string_view detail) { return KindError(ErrorKind::InvalidInput, detail); }

bool IsBucket(std::string_view name) {
  for (auto bucket : kCouncilBuckets)
    if (bucket == name) return true;
  return false;
}

// "a`, `b`, `c": joined so that each item sits in its own code span once the
// caller adds the outer backquotes.
std::string JoinCodeSpans(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += "`, `";
    out += items[i];
  }
  return out;
}

// Looks up without inserting, so a bucket missing from the counts reads as 0 and the map stays as
// it was.
int64_t CountOf(const CouncilCounts& counts, std::string_view bucket) {
  auto it = counts.find(std::string(bucket));
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

// A name outside the three buckets comes back unchanged, so a heading is never empty because of an
// unknown bucket.
std::string CouncilBucketHeading(std::string_view bucket) {
  if (bucket == "consensus") return "Consensus";
  if (bucket == "majority") return "Majority";
  if (bucket == "minority") return "Minority";
  return std::string(bucket);
}

// Splits on commas, trims and lower-cases each part, and keeps the first occurrence of each bucket
// in the order given. For example, " Majority,,consensus,majority" gives majority, then consensus.
// Blank input takes the default from the run: consensus alone when only_unanimous is set,
// otherwise consensus and majority.
Result<std::vector<std::string>> NormalizeCouncilReportShow(std::string_view raw, const CouncilRun& run) {
  if (IsBlank(raw)) {
    if (run.only_unanimous) return std::vector<std::string>{"consensus"};
    return std::vector<std::string>{"consensus", "majority"};
  }
  std::vector<std::string> show;
  size_t start = 0;
  // The bound includes raw.size() so that the last part is read even when it is empty. For
  // "consensus," the comma is at 9, start becomes 10, which equals the size, an empty part is
  // skipped, and start becomes 11 and ends the loop.
  while (start <= raw.size()) {
    size_t comma = raw.find(',', start);
    if (comma == std::string_view::npos) comma = raw.size();
    std::string part = LowerCaseForMatching(TrimSpace(raw.substr(start, comma - start)));
    start = comma + 1;
    if (part.empty()) continue;
    // Returns at once in report order, dropping any order built so far. Parts after "all" are not
    // checked, but an unknown name before it has already failed.
    if (part == "all") return std::vector<std::string>(kCouncilBuckets.begin(), kCouncilBuckets.end());
    if (!IsBucket(part)) return Fail(InvalidInput("show must contain consensus, majority, minority, or all"));
    if (std::find(show.begin(), show.end(), part) == show.end()) show.push_back(std::move(part));
  }
  // Reached with nothing collected when the input holds only separators, such as ",": that is not
  // blank, so it does not get the default.
  if (show.empty()) return Fail(InvalidInput("show must contain at least one bucket"));
  return show;
}

// Puts all three buckets in at 0 and then copies the given counts over them, so absent buckets are
// present as zeros. Names outside the three are kept.
CouncilCounts NormalizeCouncilSummary(const CouncilCounts& summary) {
  CouncilCounts out;
  for (auto bucket : kCouncilBuckets) out[std::string(bucket)] = 0;
  for (const auto& [bucket, n] : summary) out[bucket] = n;
  return out;
}

CouncilCounts CouncilGroupSummary(const std::vector<CouncilGroup>& groups) {
  CouncilCounts summary = NormalizeCouncilSummary({});
  for (const auto& g : groups) ++summary[g.bucket];
  return summary;
}

// The outer loop runs over show, so the buckets come out in the requested order and the groups
// inside each keep their incoming order. A bucket listed twice would copy its groups twice;
// NormalizeCouncilReportShow removes such repeats.
std::vector<CouncilGroup> SelectCouncilGroupsForReport(const std::vector<CouncilGroup>& groups,
                                                       const std::vector<std::string>& show) {
  std::vector<CouncilGroup> selected;
  for (const auto& bucket : show)
    for (const auto& g : groups)
      if (g.bucket == bucket) selected.push_back(g);
  return selected;
}

std::vector<std::string> DecodeCouncilStringSlice(std::string_view raw) {
  std::vector<std::string> out;
  std::string_view text = TrimSpace(raw);
  if (text.empty() || text == "null") return out;
  std::string compact;
  if (!CompactJson(text, &compact)) return out;
  try {
    // With exceptions turned off, a parse error gives a discarded value, which is not an array and
    // so ends in the empty list.
    auto parsed = nlohmann::json::parse(DecodableJson(compact), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) return out;
    for (const auto& item : parsed) {
      // One item of another type discards the strings already collected: ["a", 3] gives nothing,
      // while [" a ", ""] gives just "a".
      if (!item.is_string()) return {};  // not a list of strings: nothing
      std::string_view s = TrimSpace(item.get_ref<const std::string&>());
      if (!s.empty()) out.emplace_back(s);
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

// Builds the text from its arguments alone, without reading the database. The summary covers all
// three buckets whatever show holds, so a reader can see that groups exist in a bucket that is not
// displayed. The sections after it follow show.
std::string RenderCouncilReportMarkdown(const CouncilRun& run, const CouncilInput& input,
                                        const std::vector<std::string>& show, const CouncilCounts& summary,
                                        const std::vector<CouncilGroup>& selected) {
  std::string md = "# Council Review Report\n\n";
  md += "- Run ID: `" + run.run_id + "`\n";
  md += "- Mode: `" + run.mode + "`\n";
  md += "- Target Type: `" + run.target_type + "`\n";
  md += "- Report Buckets: `" + JoinCodeSpans(show) + "`\n\n";

  md += "## Target\n\n";
  bool any_target = false;
  // Skips blank values and notes in any_target that something was written, so the fallback line
  // appears only when all four fields are blank, as with the input GetCouncilInput makes up for a
  // run without a stored one.
  auto target_line = [&](std::string_view label, const std::string& value, bool code_span) {
    if (IsBlank(value)) return;
    any_target = true;
    md += "- " + std::string(label) + ": ";
    md += code_span ? "`" + value + "`" : value;
    md += "\n";
  };
  target_line("Prompt", input.prompt, false);
  target_line("Target File", input.target_file, true);
  target_line("Repo Path", input.repo_path, true);
  target_line("Task ID", input.target_task_id, true);
  if (!any_target) md += "- No explicit target metadata was recorded.\n";

  md += "\n## Summary\n\n";
  md += "- Consensus: " + std::to_string(CountOf(summary, "consensus")) + "\n";
  md += "- Majority: " + std::to_string(CountOf(summary, "majority")) + "\n";
  md += "- Minority: " + std::to_string(CountOf(summary, "minority")) + "\n\n";

  // Walks selected once per bucket, so a requested bucket without groups still gets its heading
  // and a "No ... recommendations." line.
  for (const auto& bucket : show) {
    md += "## " + CouncilBucketHeading(bucket) + "\n\n";
    bool any_group = false;
    for (const auto& g : selected) {
      if (g.bucket != bucket) continue;
      any_group = true;
      md += "### " + g.group_id + "\n\n";
      md += g.proposal + "\n\n";
      md += "- Support: " + std::to_string(g.support_count) + " of " + std::to_string(kCouncilReviewerCount) +
            " reviewers";
      // Text that does not decode to a list of strings gives an empty list, so the parentheses are
      // left out and the rest of the group still prints. The lists below behave the same way.
      auto supporters = DecodeCouncilStringSlice(g.supporters_json);
      if (!supporters.empty()) md += " (`" + JoinCodeSpans(supporters) + "`)";
      md += "\n";
      if (auto dissenters = DecodeCouncilStringSlice(g.dissenters_json); !dissenters.empty())
        md += "- Dissenters: `" + JoinCodeSpans(dissenters) + "`\n";
      if (!IsBlank(g.rationale_summary)) md += "- Rationale: " + g.rationale_summary + "\n";
      if (auto tags = DecodeCouncilStringSlice(g.tags_json); !tags.empty())
        md += "- Tags: `" + JoinCodeSpans(tags) + "`\n";
      if (auto sources = DecodeCouncilStringSlice(g.source_finding_ids_json); !sources.empty())
        md += "- Source Findings: `" + JoinCodeSpans(sources) + "`\n";
      md += "\n";
    }
    if (!any_group) md += "No " + bucket + " recommendations.\n\n";
  }
  return md;
}

Result<CouncilInput> CouncilStore::GetCouncilInput(std::string_view run_id) {
  TRY_ASSIGN(auto stmt,
             db_.Prepare("SELECT " + std::string(kCouncilInputColumns) + " FROM council_inputs WHERE run_id = ?"),
             "scan council input");
  stmt.BindAll(run_id);
  TRY_ASSIGN(auto input, stmt.One(ReadCouncilInput), "scan council input");
  if (!input)
    return CouncilInput{
        .run_id = std::string(run_id), .prompt = "", .target_file = "", .repo_path = "", .target_task_id = ""};
  return std::move(*input);
}

// The sort puts buckets in report order, then stronger support first, then group ID, which settles
// ties so that repeated reports list groups alike.
Result<CouncilGroupList> CouncilStore::ListCouncilGroups(std::string_view run_id) {
  TRY_ASSIGN(auto stmt,
             db_.Prepare("SELECT " + std::string(kCouncilGroupColumns) +
                         " FROM council_groups WHERE run_id = ?"
                         " ORDER BY CASE bucket WHEN 'consensus' THEN 0 WHEN 'majority' THEN 1"
                         " WHEN 'minority' THEN 2 ELSE 3 END, support_count DESC, group_id ASC"),
             "query council groups");
  stmt.BindAll(run_id);
  CouncilGroupList list;
  TRY_ASSIGN(list.groups, stmt.All(ReadCouncilGroup), "iterate council groups");
  // Stored groups are proof enough of a tally, so the event is looked up only when there are none.
  // That lookup tells a tally that produced no groups from a run never tallied.
  if (!list.groups.empty()) {
    list.tallied = true;
    return list;
  }
  TRY_ASSIGN(auto tallied, HasCouncilTallyEvent(run_id));
  list.tallied = tallied;
  return list;
}

// Checks the run before anything else, so an unknown run fails with that error rather than with a
// missing tally. A tally without groups still gives a report, with zero counts.
Result<CouncilReportResult> CouncilStore::BuildCouncilReport(const CouncilReportInput& input) {
  std::string run_id(TrimSpace(input.run_id));
  if (run_id.empty()) return Fail(InvalidInput("run id is required"));
  TRY_ASSIGN(auto run, GetCouncilRun(run_id));
  TRY_ASSIGN(auto council_input, GetCouncilInput(run_id));
  TRY_ASSIGN(auto show, NormalizeCouncilReportShow(input.show, run));
  TRY_ASSIGN(auto groups, ListCouncilGroups(run_id));
  if (!groups.tallied)
    return Fail(KindError(ErrorKind::InvalidState, "council groups are not available; run council tally first"));

  CouncilReportResult result;
  result.run_id = run_id;
  // The local show is moved from here, so the steps below must read result.show.
  result.show = std::move(show);
  // Counts all groups, not just the selected ones. With one consensus and two minority groups and
  // show set to consensus, the summary still says 2 for minority.
  result.summary = CouncilGroupSummary(groups.groups);
  result.grouped_recommendations = SelectCouncilGroupsForReport(groups.groups, result.show);
  result.markdown =
      RenderCouncilReportMarkdown(run, council_input, result.show, result.summary, result.grouped_recommendations);
  return result;
}

// Everything that can be prepared, such as the run check, the JSON texts and the time, comes
// before the transaction begins, which keeps the write lock short.
Status CouncilStore::PersistCouncilReport(const CouncilPersistReportInput& input) {
  std::string run_id(TrimSpace(input.run_id));
  if (run_id.empty()) return Fail(InvalidInput("run id is required"));
  TRY(GetCouncilRun(run_id));
  std::string show_json = MarshalJson(input.show);
  JsonMap summary;
  // Filling in missing buckets first means the stored summary has all three counts even when the
  // caller passes only some.
  for (const auto& [bucket, n] : NormalizeCouncilSummary(input.summary)) summary.SetInt(bucket, n);
  std::string summary_json = summary.Marshal();
  std::string path(TrimSpace(input.markdown_path));
  TRY_ASSIGN(Time now, db_.Now());
  std::string at = FormatTime(now);

  TRY_ASSIGN(auto tx, db::Tx::Begin(db_), "begin council report transaction");
  // Each run has one report row. Recording again replaces the shown buckets, counts, path and
  // updated_at but leaves created_at at the time of the first report.
  TRY(db_.Execute(
          "INSERT INTO council_reports (run_id, show_json, summary_json, markdown_path, created_at, updated_at)"
          " VALUES (?, ?, ?, ?, ?, ?)"
          " ON CONFLICT (run_id) DO UPDATE SET show_json = excluded.show_json, summary_json = excluded.summary_json,"
          " markdown_path = excluded.markdown_path, updated_at = excluded.updated_at",
          run_id, show_json, summary_json, path, at, at),
      "persist council report metadata");
  JsonMap payload;
  payload.SetStrings("show", input.show).Set("markdown_path", path);
  // The event goes into the same transaction as the row, so neither is kept without the other. It
  // carries the same time as the row's updated_at.
  TRY(InsertEvent(tx, VantryEvent("council_reported", run_id, "", "council report generated", payload.Marshal(), now)));
  TRY(tx.Commit(), "commit council report transaction");
  return {};
}

}  // namespace store
