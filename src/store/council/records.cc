// Row readers and JSON forms of the council's records.
#include "store/council/records.h"

namespace store {

// Each call on the row takes the next column, so the order of these statements must match
// kCouncilRunColumns. Most columns are text, so a swapped pair would still read without an error
// and land in the wrong members.
CouncilRun ReadCouncilRun(db::Row& c) {
  CouncilRun run;
  run.run_id = c.Text();
  run.mode = c.Text();
  run.target_type = c.Text();
  run.output_mode = c.Text();
  run.only_unanimous = c.Int() != 0;
  return run;
}

// Reads in kCouncilInputColumns order; the last column, target_task_id, appears in the JSON form
// under the shorter key "task_id".
CouncilInput ReadCouncilInput(db::Row& c) {
  CouncilInput input;
  input.run_id = c.Text();
  input.prompt = c.Text();
  input.target_file = c.Text();
  input.repo_path = c.Text();
  input.target_task_id = c.Text();
  return input;
}

CouncilGroup ReadCouncilGroup(db::Row& c) {
  CouncilGroup g;
  g.run_id = c.Text();
  g.group_id = c.Text();
  g.proposal = c.Text();
  g.bucket = c.Text();
  // The one integer sits fifth, between bucket and the supporters text, as in
  // kCouncilGroupColumns.
  g.support_count = c.Int();
  g.supporters_json = c.Text();
  g.dissenters_json = c.Text();
  g.rationale_summary = c.Text();
  g.tags_json = c.Text();
  g.source_finding_ids_json = c.Text();
  return g;
}

void WriteJson(protocol::JsonWriter& w, const CouncilRun& run) {
  w.BeginObject()
      .Field("run_id", run.run_id)
      .Field("mode", run.mode)
      .Field("target_type", run.target_type)
      .Field("output_mode", run.output_mode)
      .Key("only_unanimous")
      .Bool(run.only_unanimous)
      .EndObject();
}

// run_id is written even when empty, while the other keys disappear with their values: an input
// with just a prompt gives an object of two keys, run_id and prompt.
void WriteJson(protocol::JsonWriter& w, const CouncilInput& input) {
  w.BeginObject()
      .Field("run_id", input.run_id)
      .FieldOmitEmpty("prompt", input.prompt)
      .FieldOmitEmpty("target_file", input.target_file)
      .FieldOmitEmpty("repo_path", input.repo_path)
      .FieldOmitEmpty("task_id", input.target_task_id)
      .EndObject();
}

void WriteJson(protocol::JsonWriter& w, const CouncilReviewer& reviewer) {
  w.BeginObject()
      .Field("reviewer_role", reviewer.reviewer_role)
      .Field("task_id", reviewer.task_id)
      .Field("status", reviewer.status)
      .EndObject();
}

// The two raw fields go out as JSON, not as quoted strings, so they must already hold valid JSON
// text. The "[]" and "{}" member defaults keep an unfilled finding well formed; an empty string
// there would break the object.
void WriteJson(protocol::JsonWriter& w, const CouncilFinding& f) {
  w.BeginObject()
      .Field("run_id", f.run_id)
      .Field("reviewer_role", f.reviewer_role)
      .Field("finding_id", f.finding_id)
      .Field("title", f.title)
      .Field("summary", f.summary)
      .Field("proposal", f.proposal)
      .Field("rationale", f.rationale)
      .Field("confidence", f.confidence)
      .FieldRaw("tags_json", f.tags_json)
      .FieldRaw("target_refs_json", f.target_refs_json)
      .EndObject();
}

// The four list members are raw JSON texts here too; support_count is written from its own column
// and is not derived from the supporters list.
void WriteJson(protocol::JsonWriter& w, const CouncilGroup& g) {
  w.BeginObject()
      .Field("run_id", g.run_id)
      .Field("group_id", g.group_id)
      .Field("proposal", g.proposal)
      .Field("bucket", g.bucket)
      .FieldInt("support_count", g.support_count)
      .FieldRaw("supporters_json", g.supporters_json)
      .FieldRaw("dissenters_json", g.dissenters_json)
      .Field("rationale_summary", g.rationale_summary)
      .FieldRaw("tags_json", g.tags_json)
      .FieldRaw("source_finding_ids_json", g.source_finding_ids_json)
      .EndObject();
}

void WriteJson(protocol::JsonWriter& w, const CouncilReportArtifact& a) {
  w.BeginObject().Field("kind", a.kind).Field("path", a.path).EndObject();
}

}  // namespace store
