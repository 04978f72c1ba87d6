// land: merges the results of done tasks into the run's landing branch as a
// merge queue (batches checked once, bisected when red), then, with --onto,
// brings the team's branch up to it; what cannot land goes back to its
// worker.
#include "base/strings.h"
#include "cli/frame/inputs.h"
#include "cli/vantry/commands.h"
#include "cli/vantry/output.h"
#include "store/vocabulary.h"
#include "workspace/attempt_remote.h"
#include "workspace/git.h"
#include "workspace/land.h"
#include "workspace/names.h"

namespace cli::vantry {
namespace {

const std::vector<std::string> kOnFailure = {"retry", "report"};
constexpr int64_t kDefaultBatch = 50;

// Puts ", " before each item but the first, so an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// The last line of a failed command's output says how it ended.
std::string HowItEnded(std::string_view output) {
  // For "2 tests failed\nexit 1" this gives "exit 1"; text without a newline is returned whole.
  // The output must not end in a newline, or the result would be empty.
  size_t nl = output.rfind('\n');
  return std::string(nl == std::string_view::npos ? output : output.substr(nl + 1));
}

// Builds one line from the cause, then any scope notes, then the retry, as in "could not land T2:
// check failed exit 1; attempt 2 dispatched to backend@R1". Apart from a conflict, the failing
// command is told apart by its text: equal to --check it is the batch check, otherwise a verify
// command.
std::string FailedLine(const workspace::FailedLanding& f, const std::string& check) {
  std::string line = "could not land " + f.task_id + ": ";
  if (f.reason == "conflict") {
    line += "conflict in " + Joined(f.paths);
  } else if (f.command == check) {
    line += "check failed " + HowItEnded(f.output);
  } else {
    line += "verify command `" + f.command + "` failed " + HowItEnded(f.output);
  }
  if (!f.outside_scope.empty()) line += " (outside its scope: " + Joined(f.outside_scope) + ")";
  for (const auto& [other, paths] : f.outside_scope_of)
    line += " (outside " + other + "'s scope: " + Joined(paths) + ")";
  // Zero means no new attempt was made, so the line ends without naming one.
  if (f.new_attempt_no > 0) {
    line += "; attempt " + std::to_string(f.new_attempt_no) + " dispatched to " + f.new_assignee;
  }
  return line + "\n";
}

std::string SkippedLine(const workspace::SkippedLanding& s) {
  // The starting text stands for every reason other than the two tested below.
  std::string why = "a dependency has not landed";
  if (s.reason == "no_result") why = "no result";
  if (s.reason == "not_done") why = "not done";
  return "skipped " + s.task_id + ": " + why + "\n";
}

// Maps the outcome to a sentence. The detail field changes meaning with it: the reason when
// refused, the command's output when a check failed.
std::string OntoLine(const workspace::OntoReport& o, const std::string& landing_branch) {
  const std::string tip = o.tip.substr(0, 7);
  if (o.outcome == "up_to_date") return o.branch + " is at " + tip + " already\n";
  if (o.outcome == "fast_forward") return "fast-forwarded " + o.branch + " to " + tip + "\n";
  if (o.outcome == "merged") {
    return "merged " + o.branch + " into " + landing_branch + " and fast-forwarded " + o.branch + " to " + tip + "\n";
  }
  if (o.outcome == "conflict") {
    return "could not bring " + o.branch + " up to " + landing_branch + ": merging " + o.branch +
           " conflicts in " + Joined(o.paths) + "; nothing moved\n";
  }
  if (o.outcome == "refused") return "left " + o.branch + " alone: " + o.detail + "\n";
  // Reached by any outcome not handled above; check_failed is the one ReportData knows by name.
  return "could not bring " + o.branch + " up to " + landing_branch + ": check `" + o.command + "` failed " +
         HowItEnded(o.detail) + " on the merge of " + o.branch + "; nothing moved\n";
}

// The text for people: commits are cut to 7 characters and failures to their last line, while
// ReportData carries both in full. Parts with nothing to report add no line.
std::string ReportText(const workspace::LandReport& r, const std::string& check) {
  std::string text;
  for (const auto& l : r.landed) text += "landed " + l.task_id + " as " + l.landed_commit.substr(0, 7) + "\n";
  for (const auto& f : r.failed) text += FailedLine(f, check);
  for (const auto& s : r.skipped) text += SkippedLine(s);
  for (const auto& f : r.flaky) {
    text += "flaky: `" + f.command + "` failed " + std::to_string(f.failures) + (f.failures == 1 ? " time" : " times") +
            ", then passed\n";
  }
  for (const auto& o : r.out_of_scope)
    text += "out of scope: " + o.task_id + " changed " + Joined(o.paths) + "\n";
  if (r.checks_run > 0) text += "checks run: " + std::to_string(r.checks_run) + "\n";
  // An empty tip means there is no commit to name, so the line is left out.
  if (!r.tip.empty()) text += r.branch + " is at " + r.tip.substr(0, 7) + "\n";
  if (r.onto) text += OntoLine(*r.onto, r.branch);
  return text;
}

// The same report for programs. The landed, failed, skipped and flaky lists are written even when
// empty, so a reader can rely on those keys; out_of_scope and onto appear only when there is
// something to put in them. Each list has a writer of its own, whose finished JSON is then set
// under its key.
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
        .FieldInt("batch", l.batch)
        .EndObject();
  }
  landed.EndArray();
  data.SetJson("landed", landed.Take());
  protocol::JsonWriter failed;
  failed.BeginArray();
  for (const auto& f : r.failed) {
    failed.BeginObject().Field("task_id", f.task_id).FieldInt("attempt_no", f.attempt_no).Field("reason", f.reason);
    // The reason decides the fields: a conflict has paths, anything else the command and its whole
    // output.
    if (f.reason == "conflict") {
      failed.Key("paths").BeginArray();
      for (const auto& p : f.paths) failed.String(p);
      failed.EndArray();
    } else {
      failed.Field("command", f.command).Field("output", f.output);
    }
    if (f.new_attempt_no > 0) failed.FieldInt("new_attempt_no", f.new_attempt_no);
    if (!f.outside_scope.empty()) {
      failed.Key("outside_scope").BeginArray();
      for (const auto& p : f.outside_scope) failed.String(p);
      failed.EndArray();
    }
    // An object keyed by the other task's ID, each holding the paths outside that task's scope,
    // unlike the plain list in outside_scope.
    if (!f.outside_scope_of.empty()) {
      failed.Key("outside_scope_of").BeginObject();
      for (const auto& [other, paths] : f.outside_scope_of) {
        failed.Key(other).BeginArray();
        for (const auto& p : paths) failed.String(p);
        failed.EndArray();
      }
      failed.EndObject();
    }
    failed.EndObject();
  }
  failed.EndArray();
  data.SetJson("failed", failed.Take());
  protocol::JsonWriter skipped;
  skipped.BeginArray();
  for (const auto& s : r.skipped) {
    skipped.BeginObject().Field("task_id", s.task_id).Field("reason", s.reason);
    // Present only when the landing names dependencies it waits for.
    if (!s.waits_for.empty()) {
      skipped.Key("waits_for").BeginArray();
      for (const auto& d : s.waits_for) skipped.String(d);
      skipped.EndArray();
    }
    skipped.EndObject();
  }
  skipped.EndArray();
  data.SetJson("skipped", skipped.Take());
  data.SetInt("checks_run", r.checks_run);
  if (!r.out_of_scope.empty()) {
    protocol::JsonWriter out;
    out.BeginArray();
    for (const auto& o : r.out_of_scope) {
      out.BeginObject().Field("task_id", o.task_id).FieldInt("attempt_no", o.attempt_no).Key("paths").BeginArray();
      for (const auto& p : o.paths) out.String(p);
      out.EndArray().EndObject();
    }
    out.EndArray();
    data.SetJson("out_of_scope", out.Take());
  }
  protocol::JsonWriter flaky;
  flaky.BeginArray();
  for (const auto& f : r.flaky) {
    flaky.BeginObject().Field("command", f.command).FieldInt("failures", f.failures).FieldInt("batch", f.batch).EndObject();
  }
  flaky.EndArray();
  data.SetJson("flaky", flaky.Take());
  if (r.onto) {
    protocol::JsonWriter onto;
    onto.BeginObject().Field("branch", r.onto->branch).Field("outcome", r.onto->outcome).Field("tip", r.onto->tip);
    if (r.onto->outcome == "conflict") {
      onto.Key("paths").BeginArray();
      for (const auto& p : r.onto->paths) onto.String(p);
      onto.EndArray();
    }
    // detail goes out as output here and as reason below, so a reader needn't know that the two
    // share a field.
    if (r.onto->outcome == "check_failed") onto.Field("command", r.onto->command).Field("output", r.onto->detail);
    if (r.onto->outcome == "refused") onto.Field("reason", r.onto->detail);
    onto.EndObject();
    data.SetJson("onto", onto.Take());
  }
  return data;
}

}  // namespace

std::unique_ptr<Command> NewLandCommand() {
  auto cmd = std::make_unique<Command>("land", "Merge the results of done tasks into the run's landing branch");
  // A transaction per result with git between them, reconnecting between them.
  cmd->lost_connection = LostConnection::Report;
  cmd->Required("run", "Run ID")
      .String("task", "Land only this task, after the dependencies it waits for")
      .Text("check",
            "Command run through sh -c in the landing worktree on each batch's merged tree; failing, the batch is "
            "bisected and what fails alone does not land")
      .Int64("batch", "Results merged and checked together, at most (1: each on its own)", kDefaultBatch)
      .Int64("check-retries", "Runs again of a failing check before the failure counts (a pass then is flaky)", 0)
      .String("on-failure", "What a conflict or failed check does: retry (a new attempt for the worker) or report",
              "retry")
      .Choices("on-failure", kOnFailure, ChoiceRule::One, "on-failure must be retry or report")
      .String("onto", "Then bring this branch (the team's, e.g. main) up to the landing branch (default: run init --onto)")
      .String("push", "Then push the landing branch (and the --onto branch) to this remote (fast-forward only)")
      .Examples(
          "# land everything done, checking each batch\n"
          "vantry land --run R1 --check 'make test'\n"
          "# and move main on to what landed, pushing both\n"
          "vantry land --run R1 --check 'make test' --onto main --push origin\n"
          "# only report what cannot land\n"
          "vantry land --run R1 --on-failure report");
  cmd->action = [](Invocation& inv) -> Status {
    // Called for its error alone: a failure here ends the command before the database is opened or
    // git does any work.
    TRY(workspace::GitTimeLimit());
    if (inv.Int("batch") < 1) return Fail(InvalidInputError("batch must be a positive number"));
    if (inv.Int("check-retries") < 0) return Fail(InvalidInputError("check-retries must not be negative"));
    // Trimmed once here, so the name that is checked is also the one pushed to and printed.
    const std::string push(TrimSpace(inv.String("push")));
    // Asks whether the flag was given, not whether it has text, so an explicit blank name goes
    // through the check too.
    if (inv.Changed("push")) TRY(workspace::CheckRemoteName(push));
    const std::string onto = inv.String("onto");
    if (inv.Changed("onto")) TRY(workspace::CheckBranchName(onto));
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    workspace::LandOptions options;
    options.run_id = inv.String("run");
    options.task_id = inv.String("task");
    options.check = inv.String("check");
    options.batch = inv.Int("batch");
    options.check_retries = inv.Int("check-retries");
    // Empty when the flag is absent, in which case the branch set at run init applies; the code
    // below therefore reads the branch from the report, not from this option.
    options.onto = onto;
    options.db_target = inv.db_target();
    // Choices admits only the two words, so anything but retry means report.
    options.retry_on_failure = inv.String("on-failure") == "retry";
    options.lock_wait = RepoLockWaitLine(inv);
    TRY_ASSIGN(auto report, workspace::LandRun(db, options));
    // Needs the check text as well, since FailedLine compares it with the command that failed.
    std::string text = ReportText(report, options.check);
    // Pushing comes after LandRun, when the branches are where they will stay. Without a
    // repository root in the report there is nothing to push from. A failed push returns its error
    // before the report is emitted.
    if (!push.empty() && !report.repo_root.empty()) {
      TRY(workspace::PushLandingBranch(report.repo_root, push, report.branch));
      text += "pushed " + report.branch + " to " + push + "\n";
      // Pushes the onto branch only for outcomes that leave it level with the landing work.
      // up_to_date counts, because the remote may still be behind even though the local branch did
      // not move; after a conflict, a failed check or a refusal it is left out.
      if (report.onto && (report.onto->outcome == "up_to_date" || report.onto->outcome == "fast_forward" ||
                          report.onto->outcome == "merged")) {
        TRY(workspace::PushLandingBranch(report.repo_root, push, report.onto->branch));
        text += "pushed " + report.onto->branch + " to " + push + "\n";
      }
    }
    return inv.Emit(ReportData(report), text);
  };
  return cmd;
}

}  // namespace cli::vantry
