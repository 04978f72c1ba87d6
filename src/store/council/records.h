// The council's records: its settings, its target, its reviewers, the
// findings they returned and the groups a tally made of them, with their row
// readers and JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/db.h"
#include "protocol/json_writer.h"

namespace store {

// Row of council_runs.
struct CouncilRun {
  std::string run_id, mode, target_type, output_mode;
  bool only_unanimous = false;  // stored as 0 or 1
};

// Row of council_inputs. Empty fields are left out of the JSON form, except
// the run ID.
struct CouncilInput {
  std::string run_id, prompt, target_file, repo_path, target_task_id;
};

// Row of council_reviewers; `status` is the task's status as a reader saw it.
struct CouncilReviewer {
  std::string reviewer_role, task_id, status;
};

// Row of council_findings.
struct CouncilFinding {
  std::string run_id, reviewer_role, finding_id, title, summary, proposal, rationale, confidence;
  std::string tags_json = "[]";         // JSON array text
  std::string target_refs_json = "{}";  // JSON object text
};

// Row of council_groups. The four *_json members hold JSON array texts and
// are embedded as arrays in the JSON form.
struct CouncilGroup {
  std::string run_id, group_id, proposal, bucket;
  int64_t support_count = 0;
  std::string supporters_json = "[]", dissenters_json = "[]";
  std::string rationale_summary;
  std::string tags_json = "[]", source_finding_ids_json = "[]";
};

struct CouncilReportArtifact {
  std::string kind, path;
};

// Column lists in row-reader order.
inline constexpr std::string_view kCouncilRunColumns = "run_id, mode, target_type, output_mode, only_unanimous";
inline constexpr std::string_view kCouncilInputColumns = "run_id, prompt, target_file, repo_path, target_task_id";
inline constexpr std::string_view kCouncilGroupColumns =
    "run_id, group_id, proposal, bucket, support_count, supporters_json, dissenters_json, rationale_summary, "
    "tags_json, source_finding_ids_json";

CouncilRun ReadCouncilRun(db::Row& row);
CouncilInput ReadCouncilInput(db::Row& row);
CouncilGroup ReadCouncilGroup(db::Row& row);

// JSON forms in declared member order.
void WriteJson(protocol::JsonWriter& w, const CouncilRun& run);
void WriteJson(protocol::JsonWriter& w, const CouncilInput& input);
void WriteJson(protocol::JsonWriter& w, const CouncilReviewer& reviewer);
void WriteJson(protocol::JsonWriter& w, const CouncilFinding& finding);
void WriteJson(protocol::JsonWriter& w, const CouncilGroup& group);
void WriteJson(protocol::JsonWriter& w, const CouncilReportArtifact& artifact);

}  // namespace store
