#include "base/files.h"
#include "base/paths.h"
#include "cli/vantry/commands.h"
#include "cli/vantry/council_report_file.h"
#include "protocol/to_json.h"
#include "store/council/council_store.h"

namespace cli::vantry {

namespace {

// The owner may write; group and others may only list and enter.
constexpr unsigned kReportDirMode = 0755;

// Goes through JsonWriter so that the items are quoted and separated as JSON: the buckets
// consensus and minority give ["consensus","minority"], and an empty list gives [].
std::string StringListJson(const std::vector<std::string>& items) {
  protocol::JsonWriter w;
  w.BeginArray();
  for (const auto& item : items) w.String(item);
  w.EndArray();
  return w.Take();
}

}  // namespace

std::unique_ptr<Command> NewCouncilReportCommand() {
  auto cmd = std::make_unique<Command>("report", "Render the final grouped council output");
  cmd->lost_connection = LostConnection::RunAgain;  // writes the same file and row again
  cmd->Required("run", "Council run ID").String("show", "Buckets to show: consensus,majority,minority,all");
  // The store reads the buckets (in any case, "all" among them).
  cmd->Choices("show", {"consensus", "majority", "minority", "all"}, ChoiceRule::Offered);
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::CouncilStore council(db);
    TRY_ASSIGN(auto report, council.BuildCouncilReport({.run_id = inv.String("run"), .show = inv.String("show")}));

    // The file is in place before the report is recorded; a failure to
    // record it leaves a correct file and no row.
    std::string path = CouncilReportArtifactPath(inv.db_target(), report.run_id);
    TRY(MakeDirs(ParentDir(path), kReportDirMode), "create council report directory");
    TRY(WriteFileAtomically(path, report.markdown), "write council report artifact");
    report.report_artifacts = {{"markdown", path}};
    TRY(council.PersistCouncilReport({report.run_id, report.show, report.summary, path}));

    protocol::Data data;
    data.SetString("run_id", report.run_id);
    data.SetJson("show", StringListJson(report.show));
    data.SetJson("summary", store::CouncilCountsJson(report.summary));
    data.SetJson("grouped_recommendations", protocol::ToJson(report.grouped_recommendations));
    data.SetJson("report_artifacts", protocol::ToJson(report.report_artifacts));
    return inv.Emit(data, report.markdown);
  };
  return cmd;
}

}  // namespace cli::vantry
