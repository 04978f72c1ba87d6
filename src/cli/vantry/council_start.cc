/*
 * Builds the command that creates a council run and its reviewers. The flags are copied into one
 * input for the store, which does the work in a single call. The reply is then filled from the
 * store's result, not from the flags, so it shows the run as the store returned it.
 */
#include "cli/vantry/commands.h"
#include "protocol/to_json.h"
#include "store/council/council_store.h"
#include "store/vocabulary.h"

namespace cli::vantry {

std::unique_ptr<Command> NewCouncilStartCommand() {
  auto cmd = std::make_unique<Command>("start", "Create and dispatch a three-reviewer council run");
  cmd->lost_connection = LostConnection::RunAgain;
  // Only the run is required; target type, mode and output fall back to "mixed", "brainstorm" and
  // "both". The accepted values and refusal texts come from the store's vocabulary, but the help
  // strings spell the values out by hand, so a change to those lists needs the help changed too.
  cmd->Required("run", "Run ID")
      .Text("target", "Inline target prompt")
      .String("target-file", "Optional target context file")
      .String("repo-path", "Optional repository path for review context")
      .String("task-id", "Optional related task ID")
      .String("target-type", "Target type: text, repo, or mixed", "mixed")
      .String("mode", "Council mode: brainstorm or review", "brainstorm")
      .String("output", "Output mode: markdown, json, or both", "both")
      .Choices("target-type", store::kCouncilTargetTypes, ChoiceRule::Offered, std::string(store::kCouncilTargetTypeRefusal))
      .Choices("mode", store::kCouncilModes, ChoiceRule::Offered, std::string(store::kCouncilModeRefusal))
      .Choices("output", store::kCouncilOutputModes, ChoiceRule::Offered, std::string(store::kCouncilOutputRefusal))
      .Bool("only-unanimous", "Show only unanimous recommendations in downstream report defaults");
  cmd->Quiet("Print only the council run id");
  cmd->action = [](Invocation& inv) -> Status {
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::CouncilStore council(db);
    // The target file and repository path are recorded as text; nothing
    // opens or checks them.
    store::CouncilStartInput in;
    in.run_id = inv.String("run");
    in.target = inv.String("target");
    in.target_file = inv.String("target-file");
    in.repo_path = inv.String("repo-path");
    in.target_task_id = inv.String("task-id");
    in.target_type = inv.String("target-type");
    in.mode = inv.String("mode");
    in.output_mode = inv.String("output");
    in.only_unanimous = inv.Bool("only-unanimous");
    TRY_ASSIGN(auto result, council.StartCouncil(in));
    protocol::Data data;
    data.SetString("run_id", result.run.run_id);
    data.SetString("mode", result.run.mode);
    data.SetString("target_type", result.run.target_type);
    data.SetString("output", result.run.output_mode);
    data.SetBool("only_unanimous", result.run.only_unanimous);
    data.SetJson("target", protocol::ToJson(result.input));
    data.SetJson("reviewers", protocol::ToJson(result.reviewers));
    // The run ID is passed on its own beside the sentence, because the quiet form declared above
    // promises the ID alone, which a script can capture without parsing.
    return inv.EmitCreated(data,
                           "started council run " + result.run.run_id + " with " +
                               std::to_string(result.reviewers.size()) + " reviewers\n",
                           result.run.run_id);
  };
  return cmd;
}

}  // namespace cli::vantry
