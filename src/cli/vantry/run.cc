#include "cli/vantry/commands.h"
#include "cli/vantry/output.h"
#include "protocol/to_json.h"
#include "store/vantry/vantry_store.h"
#include "workspace/attempt_remote.h"
#include "workspace/names.h"

namespace cli::vantry {

namespace {

std::unique_ptr<Command> NewRunInitCommand() {
  auto cmd = std::make_unique<Command>("init", "Create a new orchestration run");
  cmd->Required("run", "Run ID").Text("goal", "Run goal", true).Text("summary", "Run summary");
  cmd->String("landing-branch", "Branch that vantry land merges finished work into (default vantry/<run>/landed)");
  cmd->String("push", "Remote every code attempt of the run is pushed to, for workers on other machines");
  cmd->String("onto", "The team's branch every land of the run fast-forwards to the landing branch (vantry land --onto)");
  cmd->StringArray("verify",
                   "Command every task's result must pass on the merged tree to land, unless the task names its "
                   "own (task add --verify); may be repeated",
                   TextShape::FreeText);
  cmd->Quiet("Print only the run id");
  cmd->Examples("vantry run init --run R1 --goal \"Ship the release notes\"");
  cmd->action = [](Invocation& inv) -> Status {
    const std::string landing_branch = inv.String("landing-branch");
    if (inv.Changed("landing-branch")) TRY(workspace::CheckBranchName(landing_branch));
    const std::string push(TrimSpace(inv.String("push")));
    if (inv.Changed("push")) TRY(workspace::CheckRemoteName(push));
    const std::string onto = inv.String("onto");
    if (inv.Changed("onto")) TRY(workspace::CheckBranchName(onto));
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    TRY_ASSIGN(auto run, vs.CreateRun({.run_id = inv.String("run"),
                                       .goal = inv.String("goal"),
                                       .summary = inv.String("summary"),
                                       .landing_branch = landing_branch,
                                       .push_remote = push,
                                       .onto_branch = onto,
                                       .verify = inv.Strings("verify")}));
    protocol::Data data;
    data.SetJson("run", protocol::ToJson(run));
    if (!landing_branch.empty()) data.SetString("landing_branch", landing_branch);
    if (!push.empty()) data.SetString("push_remote", push);
    if (!onto.empty()) data.SetString("onto_branch", onto);
    return inv.EmitCreated(data, "created run " + run.run_id + "\n", run.run_id);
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
