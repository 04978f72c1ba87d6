#include "base/files.h"
#include "cli/frame/terminal.h"
#include "cli/vantry/commands.h"
#include "cli/vantry/output.h"
#include "protocol/to_json.h"
#include "store/vantry/vantry_store.h"
#include "workspace/attempt_remote.h"
#include "store/vocabulary.h"
#include "workspace/code_work.h"
#include "workspace/names.h"

namespace cli::vantry {

namespace {

std::unique_ptr<Command> NewRunInitCommand() {
  auto cmd = std::make_unique<Command>("init", "Create a new orchestration run");
  cmd->Required("run", "Run ID").Text("goal", "Run goal", true).Text("summary", "Run summary");
  cmd->String("landing-branch", "Branch that vantry land merges finished work into (default vantry/<run>/landed)");
  cmd->String("push", "Remote every code attempt of the run is pushed to, for workers on other machines");
  cmd->String("code-work", "Whether its tasks' dispatches get a worktree: auto, always or never (a task's own "
                           "setting wins); " + workspace::CodeWorkRuleText(),
              "auto");
  cmd->Choices("code-work", store::kCodeWorkSettings, ChoiceRule::One, std::string(store::kCodeWorkRefusal));
  cmd->Quiet("Print only the run id");
  cmd->Examples("vantry run init --run R1 --goal \"Ship the release notes\"");
  cmd->action = [](Invocation& inv) -> Status {
    const std::string landing_branch = inv.String("landing-branch");
    if (inv.Changed("landing-branch")) TRY(workspace::CheckBranchName(landing_branch));
    const std::string push(TrimSpace(inv.String("push")));
    if (inv.Changed("push")) TRY(workspace::CheckRemoteName(push));
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    TRY_ASSIGN(auto run, vs.CreateRun({.run_id = inv.String("run"),
                                       .goal = inv.String("goal"),
                                       .summary = inv.String("summary"),
                                       .landing_branch = landing_branch,
                                       .push_remote = push,
                                       .code_work = inv.String("code-work")}));
    protocol::Data data;
    data.SetJson("run", protocol::ToJson(run));
    if (!landing_branch.empty()) data.SetString("landing_branch", landing_branch);
    if (!push.empty()) data.SetString("push_remote", push);
    const std::string line = "created run " + run.run_id + "\n";
    // Inside a repository, a person who did not choose is told how code
    // work is decided, so that a task without a worktree is no surprise.
    if (!inv.json() && !inv.Bool("quiet") && inv.TerminalView() && !inv.Changed("code-work")) {
      if (auto cwd = CurrentDirectory(); cwd && MainWorktreeTop(*cwd)) {
        return inv.Print(TerminalSafe(line, Lines::Keep) +
                         "code work is detected per task (its acceptance criteria, its agent's role); "
                         "pass --code-work always to give every task a worktree\n");
      }
    }
    return inv.EmitCreated(data, line, run.run_id);
  };
  return cmd;
}

std::unique_ptr<Command> NewRunShowCommand() {
  auto cmd = std::make_unique<Command>("show", "Show run metadata and aggregate state");
  cmd->reads_only = true;
  cmd->Required("run", "Run ID");
  cmd->action = [](Invocation& inv) -> Status { return EmitRunOverview(inv, OverviewTasks::Omit); };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> NewRunCommand() {
  auto cmd = std::make_unique<Command>("run", "Run management commands");
  cmd->Add(NewRunInitCommand());
  cmd->Add(NewRunShowCommand());
  return cmd;
}

}  // namespace cli::vantry
