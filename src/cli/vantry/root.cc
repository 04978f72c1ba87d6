/*
 * Builds the vantry command tree and hands it out as a Program. The root first receives the shared
 * database and terminal flags, then its subcommands, then the shell commands, which take a
 * callback for live values. That callback opens the database through the invocation and returns
 * ids with a short description. A last pass over the finished tree marks flags by name, so
 * commands need not do this themselves.
 */
#include "cli/frame/shell_commands.h"
#include "cli/frame/where.h"
#include "cli/vantry/commands.h"
#include "report/error_code.h"
#include "store/vantry/vantry_store.h"

namespace cli::vantry {
namespace {

// Live values and file paths for the shells, by flag name (each command declares its own
// fixed vocabularies).
void DescribeFlagValues(Command& root) {
  // Matching is by flag name alone, so a new command that names a flag "run" or "task" takes on
  // this behaviour without asking for it.
  ForEachCommand(root, [](Command& c) {
    for (auto& f : c.flags) {
      if (f.name == "run") f.live = LiveValues::Runs;
      if (f.name == "task" || f.name == "depends-on" || f.name == "task-id") f.live = LiveValues::Tasks;
      if (f.name == "body-file") f.file_path = true;
      // Blank ids are refused before the database is looked at, as the
      // store would refuse them, so no lookup answers "not found" first.
      if (f.name == "run") f.blank_refusal = "run id is required";
      // Only "task" gets the refusal; "depends-on" and "task-id" share its live values but not its
      // blank check.
      if (f.name == "task") f.blank_refusal = "task id is required";
    }
  });
}

// Runs most recently changed first; the tasks of the run named by --run.
Result<std::vector<LiveValue>> LiveVantryValues(Invocation& inv, LiveValues kind) {
  std::vector<LiveValue> out;
  TRY_ASSIGN(auto db, inv.OpenDatabase());
  store::VantryStore vs(db);
  if (kind == LiveValues::Runs) {
    TRY_ASSIGN(auto runs, vs.ListRuns(200));
    // A run R2 in status S with goal "Add search" is offered as R2, described as "S: Add search".
    for (const auto& r : runs) out.push_back({r.run_id, r.status + ": " + r.goal});
  } else if (kind == LiveValues::Tasks) {
    // Tasks are looked up within one run, so this depends on the value --run has in the same
    // invocation.
    TRY_ASSIGN(auto graph, vs.GetRunGraph(inv.String("run")));
    for (const auto& node : graph.tasks) out.push_back({node.task.task_id, node.task.status + ": " + node.task.title});
  }
  // Any other kind passes both branches and yields an empty list, not an error.
  return out;
}

}  // namespace

std::unique_ptr<Command> NewRootCommand() {
  auto root = std::make_unique<Command>("vantry", "Leader-facing scheduler and control plane");
  root->long_help =
      "vantry is the leader's side of a team of agents sharing one SQLite file: runs of tasks with "
      "dependencies, a ready list, dispatch of a task to a worker as an inbox(1) thread (for code work "
      "with its own git branch and worktree), reconciliation of thread states into task states, waits, "
      "questions and answers, retries and cancels, and three-reviewer council reviews.";
  AddDatabaseFlags(*root);
  AddTerminalFlags(*root);
  root->Add(NewRunCommand());
  root->Add(NewTaskCommand());
  root->Add(NewDepCommand());
  root->Add(NewReadyCommand());
  root->Add(NewDispatchCommand());
  root->Add(NewReconcileCommand());
  root->Add(NewWaitCommand());
  root->Add(NewRetryCommand());
  root->Add(NewReassignCommand());
  root->Add(NewCancelCommand());
  root->Add(NewLandCommand());
  root->Add(NewCleanupCommand());
  root->Add(NewPruneCommand());
  root->Add(NewCouncilCommand());
  root->Add(NewBlockedCommand());
  root->Add(NewAnswerCommand());
  root->Add(NewStatusCommand());
  root->Add(NewStalledCommand());
  root->Add(NewRescueCommand());
  root->Add(NewGraphCommand());
  root->Add(NewWhyCommand());
  root->Add(NewDriveCommand());
  root->Add(NewServeCommand());
  root->Add(NewNotifyCommand());
  root->Add(NewWhereCommand(root->name));
  AddShellCommands(*root, LiveVantryValues);
  // Has to follow the last Add: flags of a command added later would stay unmarked.
  DescribeFlagValues(*root);
  return root;
}

const Program& VantryProgram() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. It holds the address of the builder, not a finished tree.
  static const Program program{&NewRootCommand, std::string(report::kVantryLeaseConflictCode)};
  return program;
}

}  // namespace cli::vantry
