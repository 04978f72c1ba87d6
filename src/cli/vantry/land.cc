// land: merges the results of done tasks into the run's landing branch, in
// dependency order, each checked when asked; what cannot land goes back to
// its worker.
#include "base/strings.h"
#include "cli/frame/inputs.h"
#include "cli/vantry/commands.h"
#include "cli/vantry/output.h"
#include "store/vocabulary.h"
#include "workspace/attempt_remote.h"
#include "workspace/git.h"
#include "workspace/land.h"

namespace cli::vantry {
namespace {

const std::vector<std::string> kOnFailure = {"retry", "report"};

std::string FailedLine(const workspace::FailedLanding& f) {
  std::string line = "could not land " + f.task_id + ": ";
  if (f.reason == "conflict") {
    line += "conflict in ";
    for (size_t i = 0; i < f.paths.size(); ++i) line += (i ? ", " : "") + f.paths[i];
  } else {
    // The last line of the output says how the check ended.
    std::string_view output = f.output;
    size_t nl = output.rfind('\n');
    line += "check failed " + std::string(nl == std::string_view::npos ? output : output.substr(nl + 1));
  }
  if (f.new_attempt_no > 0) {
    line += "; attempt " + std::to_string(f.new_attempt_no) + " dispatched to " + f.new_assignee;
  }
  return line + "\n";
}

std::string ReportText(const workspace::LandReport& r) {
  std::string text;
  for (const auto& l : r.landed) text += "landed " + l.task_id + " as " + l.landed_commit.substr(0, 7) + "\n";
  for (const auto& f : r.failed) text += FailedLine(f);
  for (const auto& s : r.skipped) {
    text += "skipped " + s.task_id + ": " +
            (s.reason == "no_result" ? "no result" : std::string("a dependency has not landed")) + "\n";
  }
  if (!r.tip.empty()) text += r.branch + " is at " + r.tip.substr(0, 7) + "\n";
  return text;
}

protocol::Data ReportData(const workspace::LandReport& r) {
  protocol::Data data;
  data.SetString("branch", r.branch);
  data.SetString("tip", r.tip);
  protocol::JsonWriter landed;
  landed.BeginArray();
  for (const auto& l : r.landed) {
    landed.BeginObject()
        .Field("task_id", l.task_id)
        .FieldInt("attempt_no", l.attempt_no)
        .Field("result_commit", l.result_commit)
        .Field("landed_commit", l.landed_commit)
        .EndObject();
  }
  landed.EndArray();
  data.SetJson("landed", landed.Take());
  protocol::JsonWriter failed;
  failed.BeginArray();
  for (const auto& f : r.failed) {
    failed.BeginObject().Field("task_id", f.task_id).FieldInt("attempt_no", f.attempt_no).Field("reason", f.reason);
    if (f.reason == "conflict") {
      failed.Key("paths").BeginArray();
      for (const auto& p : f.paths) failed.String(p);
      failed.EndArray();
    } else {
      failed.Field("output", f.output);
    }
    if (f.new_attempt_no > 0) failed.FieldInt("new_attempt_no", f.new_attempt_no);
    failed.EndObject();
  }
  failed.EndArray();
  data.SetJson("failed", failed.Take());
  protocol::JsonWriter skipped;
  skipped.BeginArray();
  for (const auto& s : r.skipped) skipped.BeginObject().Field("task_id", s.task_id).Field("reason", s.reason).EndObject();
  skipped.EndArray();
  data.SetJson("skipped", skipped.Take());
  return data;
}

}  // namespace

std::unique_ptr<Command> NewLandCommand() {
  auto cmd = std::make_unique<Command>("land", "Merge the results of done tasks into the run's landing branch");
  // A transaction per result with git between them, reconnecting between them.
  cmd->lost_connection = LostConnection::Report;
  cmd->Required("run", "Run ID")
      .String("task", "Land only this task")
      .Text("check", "Command run through sh -c in the landing worktree after each merge; failing undoes it")
      .String("on-failure", "What a conflict or failed check does: retry (a new attempt for the worker) or report",
              "retry")
      .Choices("on-failure", kOnFailure, ChoiceRule::One, "on-failure must be retry or report")
      .String("push", "Then push the landing branch to this remote (fast-forward only)")
      .Examples(
          "# land everything done, checking each merge\n"
          "vantry land --run R1 --check 'make test'\n"
          "# only report what cannot land\n"
          "vantry land --run R1 --on-failure report");
  cmd->action = [](Invocation& inv) -> Status {
    TRY(workspace::GitTimeLimit());
    const std::string push(TrimSpace(inv.String("push")));
    if (inv.Changed("push")) TRY(workspace::CheckRemoteName(push));
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    workspace::LandOptions options;
    options.run_id = inv.String("run");
    options.task_id = inv.String("task");
    options.check = inv.String("check");
    options.retry_on_failure = inv.String("on-failure") == "retry";
    options.lock_wait = RepoLockWaitLine(inv);
    TRY_ASSIGN(auto report, workspace::LandRun(db, options));
    std::string text = ReportText(report);
    if (!push.empty() && !report.repo_root.empty()) {
      TRY(workspace::PushLandingBranch(report.repo_root, push, report.branch));
      text += "pushed " + report.branch + " to " + push + "\n";
    }
    return inv.Emit(ReportData(report), text);
  };
  return cmd;
}

}  // namespace cli::vantry
