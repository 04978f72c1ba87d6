/*
 * Builds the "run" command group: creating a run, showing it, exporting it as a plan, and listing
 * runs. Each action follows the same path: check the flags, open the database, make one call on
 * the store, then fill a data object for structured output next to a plain text form. Export and
 * init are two ends of one format, since the plan text that export writes is what init reads
 * through --plan. The list command adds a third form, a table view built only when it is asked
 * for.
 */
#include "base/files.h"
#include "cli/frame/table.h"
#include "cli/frame/terminal.h"
#include "cli/vantry/commands.h"
#include "cli/vantry/output.h"
#include "protocol/to_json.h"
#include "base/files.h"
#include "cli/frame/inputs.h"
#include "store/vantry/plan.h"
#include "store/vantry/vantry_store.h"
#include "store/vocabulary.h"
#include "workspace/attempt_remote.h"
#include "store/vocabulary.h"
#include "workspace/code_work.h"
#include "workspace/names.h"

namespace cli::vantry {

namespace {

std::unique_ptr<Command> NewRunInitCommand() {
  auto cmd = std::make_unique<Command>("init", "Create a new orchestration run");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->Required("run", "Run ID").Text("goal", "Run goal", true).Text("summary", "Run summary");
  cmd->String("landing-branch", "Branch that vantry land merges finished work into (default vantry/<run>/landed)");
  cmd->String("push", "Remote every code attempt of the run is pushed to, for workers on other machines");
  cmd->StringArray("paths", "The paths of a task added without --paths of its own (git pathspec globs); may be repeated");
  // No default is passed for this flag, so when it is left out the store receives an empty string,
  // not "warn".
  cmd->String("scope-enforce",
              "What a commit outside its task's paths meets in the attempt's worktree: warn (the default) or refuse");
  cmd->Choices("scope-enforce", store::kScopeEnforcements, ChoiceRule::One);
  cmd->String("plan",
              "A plan file (JSON: {\"tasks\": [{\"id\", \"title\", \"body\", \"role\", \"priority\", "
              "\"depends_on\", \"code_work\", \"verify\", \"paths\", \"acceptance\"}]}) whose tasks and "
              "dependencies are added with the run, all or nothing; vantry run export writes one");
  cmd->String("onto", "The team's branch every land of the run fast-forwards to the landing branch (vantry land --onto)");
  cmd->StringArray("verify",
                   "Command every task's result must pass on the merged tree to land, unless the task names its "
                   "own (task add --verify); may be repeated",
                   TextShape::FreeText);
  // The default "auto" is a real value that reaches the store. Whether the user chose it can only
  // be told with Changed, which the hint after creation relies on.
  cmd->String("code-work", "Whether its tasks' dispatches get a worktree: auto, always or never (a task's own "
                           "setting wins); " + workspace::CodeWorkRuleText(),
              "auto");
  cmd->Choices("code-work", store::kCodeWorkSettings, ChoiceRule::One, std::string(store::kCodeWorkRefusal));
  cmd->Quiet("Print only the run id");
  cmd->Examples(
      "vantry run init --run R1 --goal \"Ship the release notes\"\n"
      "# a run with its whole plan, in one transaction\n"
      "vantry run init --run R2 --goal \"Add search\" --plan plan.json");
  // Everything that can be refused without the database is checked before it is opened: the plan
  // file, then the branch and remote names. Keep new checks of that sort above OpenDatabase, so
  // that bad input fails before the store is involved.
  cmd->action = [](Invocation& inv) -> Status {
    std::vector<store::AddTaskInput> tasks;
    // Without --plan the task list stays empty and the run is created with no tasks.
    if (inv.Changed("plan")) {
      // Changed tells a flag that was given blank from one left out; a blank file name is refused
      // here rather than taken as no plan.
      if (IsBlank(inv.String("plan"))) return Fail(InvalidInputError("--plan needs a file"));
      TRY_ASSIGN(auto text, ReadTextFile("plan", inv.String("plan")));
      auto plan = store::ParsePlan(text);
      // The file name is put in front of the parser's message, so an error for plan.json reads
      // "plan.json: " and then what was wrong.
      if (!plan) return Fail(InvalidInputError(inv.String("plan") + ": " + plan.error().shown));
      tasks = store::PlanTaskInputs(*plan);
    }
    const std::string landing_branch = inv.String("landing-branch");
    // A flag left out reads as an empty string, so the name check runs only when the flag was
    // given. The same holds for --push and --onto below.
    if (inv.Changed("landing-branch")) TRY(workspace::CheckBranchName(landing_branch));
    // The remote is trimmed before it is checked, and the trimmed form is also what is stored and
    // printed.
    const std::string push(TrimSpace(inv.String("push")));
    if (inv.Changed("push")) TRY(workspace::CheckRemoteName(push));
    const std::string onto = inv.String("onto");
    if (inv.Changed("onto")) TRY(workspace::CheckBranchName(onto));
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    // The plan's tasks travel in the same call as the run itself, which is what lets the run and
    // its plan be added all or nothing. Adding them in calls of their own afterwards could leave a
    // run with half its plan.
    TRY_ASSIGN(auto run, vs.CreateRun({.run_id = inv.String("run"),
                                       .goal = inv.String("goal"),
                                       .summary = inv.String("summary"),
                                       .landing_branch = landing_branch,
                                       .push_remote = push,
                                       .code_work = inv.String("code-work"),
                                       .onto_branch = onto,
                                       .verify = inv.Strings("verify"),
                                       .default_paths = inv.Strings("paths"),
                                       .scope_enforcement = inv.String("scope-enforce"),
                                       .tasks = tasks}));
    protocol::Data data;
    data.SetJson("run", protocol::ToJson(run));
    // Optional settings are left out of the data when empty, so a reader sees a missing key and
    // not an empty string.
    if (!landing_branch.empty()) data.SetString("landing_branch", landing_branch);
    if (!push.empty()) data.SetString("push_remote", push);
    if (!onto.empty()) data.SetString("onto_branch", onto);
    // The count follows the flag, not the number of tasks: a run made without --plan has no
    // task_count at all, rather than a zero.
    if (inv.Changed("plan")) data.SetInt("task_count", static_cast<int64_t>(tasks.size()));
    // With a plan of four tasks the line reads "created run R2 with 4 tasks"; without --plan it is
    // just "created run R2".
    const std::string with = inv.Changed("plan") ? " with " + std::to_string(tasks.size()) + " tasks" : "";
    const std::string line = "created run " + run.run_id + with + "\n";
    // Inside a repository, a person who did not choose is told how code
    // work is decided, so that a task without a worktree is no surprise.
    if (!inv.json() && !inv.Bool("quiet") && inv.TerminalView() && !inv.Changed("code-work")) {
      // Only a current directory that can be read and lies in a repository brings the hint;
      // otherwise control falls through to the ordinary output. This path prints text alone and
      // drops the data object, which is why the condition above first rules out JSON and quiet
      // output.
      if (auto cwd = CurrentDirectory(); cwd && MainWorktreeTop(*cwd)) {
        return inv.Print(TerminalSafe(line, Lines::Keep) +
                         "code work is detected per task (its acceptance criteria, its agent's role); "
                         "pass --code-work always to give every task a worktree\n");
      }
    }
    // The bare run id is passed as a third form beside the data and the line, for --quiet.
    return inv.EmitCreated(data, line, run.run_id);
  };
  return cmd;
}

std::unique_ptr<Command> NewRunShowCommand() {
  auto cmd = std::make_unique<Command>("show", "Show run metadata and aggregate state");
  cmd->lost_connection = LostConnection::RunAgain;
  cmd->reads_only = true;
  cmd->Required("run", "Run ID");
  // Shares its output with the status command; the only difference is that the task list is
  // omitted here.
  cmd->action = [](Invocation& inv) -> Status { return EmitRunOverview(inv, OverviewTasks::Omit); };
  return cmd;
}

std::unique_ptr<Command> NewRunExportCommand() {
  auto cmd = std::make_unique<Command>("export", "Write a run's tasks and dependencies as a plan file");
  cmd->lost_connection = LostConnection::RunAgain;  // one read; the file is written after it
  cmd->reads_only = true;
  cmd->Required("run", "Run ID").String("output", "Write the plan to this file instead of standard output");
  cmd->Examples("vantry run export --run R1 --output plan.json\nvantry run init --run R2 --goal \"Again\" --plan plan.json");
  cmd->action = [](Invocation& inv) -> Status {
    // Without this check a blank --output would count as given and reach the file write below with
    // no usable name.
    if (inv.Changed("output") && IsBlank(inv.String("output"))) return Fail(InvalidInputError("--output needs a file"));
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    TRY_ASSIGN(auto plan, vs.ExportPlan(inv.String("run")));
    // The plan is turned into text once, so the file and standard output carry the same content.
    const std::string text = store::WritePlan(plan);
    protocol::Data data;
    data.SetString("run_id", inv.String("run"));
    data.SetInt("task_count", static_cast<int64_t>(plan.tasks.size()));
    if (inv.Changed("output")) {
      // The file is written only after the export has succeeded, so an unknown run or a failed
      // read leaves an existing file as it was.
      TRY(WriteFileAtomically(inv.String("output"), text), "write the plan");
      data.SetString("output", inv.String("output"));
      return inv.Emit(data, "wrote " + std::to_string(plan.tasks.size()) + " tasks of run " + inv.String("run") +
                                " to " + inv.String("output") + "\n");
    }
    // Without --output the plan itself is the result: embedded as JSON in the data, and printed
    // unchanged as text so that it can be redirected into a file.
    data.SetJson("plan", text);
    return inv.Emit(data, text);
  };
  return cmd;
}

// Joins the counts in the order the container yields them: 3 done and 1 ready become "3 done, 1
// ready". The separator is added only once something has been written, and an empty set reads "no
// tasks".
std::string CountsText(const store::TaskCounts& counts) {
  std::string out;
  for (const auto& [status, n] : counts) out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + status;
  return out.empty() ? "no tasks" : out;
}

std::unique_ptr<Command> NewRunListCommand() {
  auto cmd = std::make_unique<Command>("list", "List runs, the most recently active first");
  cmd->lost_connection = LostConnection::RunAgain;  // one read
  cmd->reads_only = true;
  cmd->String("status", "Only runs with this status").Int("limit", "At most this many runs", 50);
  cmd->Choices("status", store::kRunStatuses, ChoiceRule::One);
  cmd->action = [](Invocation& inv) -> Status {
    // Zero and negative limits are refused before the database is opened; the default is 50.
    if (inv.Int("limit") < 1) return Fail(InvalidInputError("limit must be a positive number"));
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    // The status is trimmed first; when the flag is left out an empty string is passed, which
    // stands for no filter.
    TRY_ASSIGN(auto runs, vs.ListRunSummaries(TrimSpace(inv.String("status")), inv.Int("limit")));
    protocol::JsonWriter list;
    list.BeginArray();
    std::string text;
    // One pass builds both the JSON array and the tab-separated text, so the two agree on content
    // and order.
    for (const auto& s : runs) {
      list.BeginObject().Key("run").Raw(protocol::ToJson(s.run)).Key("task_counts").Raw(TaskCountsJson(s.task_counts));
      list.Field("last_activity_at", FormatTime(s.last_activity_at)).EndObject();
      text += s.run.run_id + "\t" + s.run.status + "\t" + CountsText(s.task_counts) + "\t" +
              FormatTime(s.last_activity_at) + "\t" + s.run.goal + "\n";
    }
    list.EndArray();
    protocol::Data data;
    data.SetJson("runs", list.Take());
    // Only the text gets this line; the data still carries "runs" as an empty array.
    if (runs.empty()) text = "no runs\n";
    // The view captures local variables by reference, so it must be called before this action
    // returns.
    return inv.Emit(data, text, [&] {
      const Style style = inv.OutputStyle();
      if (runs.empty()) return text;
      // The clock is read once, so the ages in all rows are measured from the same moment.
      const Time now = NowUtc();
      Table table({"RUN", "STATUS", "TASKS", "ACTIVE", "GOAL"});
      for (const auto& s : runs)
        table.AddRow({Cell(s.run.run_id), Cell(s.run.status, StatusColour(s.run.status)),
                      Cell(CountsText(s.task_counts)), Cell(RelativeTime(s.last_activity_at, now), Colour::Dim),
                      Cell(s.run.goal)});
      return table.Render(style, inv.terminal().columns);
    });
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> NewRunCommand() {
  auto cmd = std::make_unique<Command>("run", "Run management commands");
  cmd->Add(NewRunInitCommand());
  cmd->Add(NewRunShowCommand());
  cmd->Add(NewRunExportCommand());
  cmd->Add(NewRunListCommand());
  return cmd;
}

}  // namespace cli::vantry
