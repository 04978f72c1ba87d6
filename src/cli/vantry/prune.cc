// prune: removes the rows of finished runs and of their threads (--run R, or
// every run finished longer ago than --finished-before), each run in a
// transaction of its own; the worktrees their attempts left on disk are
// named, never touched.
#include <filesystem>

#include "cli/frame/inputs.h"
#include "cli/frame/prune.h"
#include "cli/vantry/commands.h"
#include "protocol/to_json.h"
#include "store/vantry/vantry_store.h"

namespace cli::vantry {
namespace {

// A pruned run as the command reports it: the worktrees are those of its
// recorded paths that are still directories.
struct PrunedRunReport {
  // Points into the result of PruneRuns, which must outlive the report and keep its list of runs
  // unchanged.
  const store::PrunedRun* run;
  std::vector<std::string> worktrees;
};

// The chain ends on the key "removed" because the next call writes that key's value; nothing may
// be written between the two.
void WriteJson(protocol::JsonWriter& w, const PrunedRunReport& r) {
  w.BeginObject().Field("run_id", r.run->run.run_id).Field("status", r.run->run.status).Key("removed");
  store::WriteJson(w, r.run->removed);
  w.Key("worktrees").BeginArray();
  for (const auto& path : r.worktrees) w.String(path);
  w.EndArray().EndObject();
}

// Keeps the order of the recorded paths. The error_code overload does not throw on a file system
// error, so a path that cannot be examined is left out and the command goes on.
std::vector<std::string> WorktreesOnDisk(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) out.push_back(path);
  }
  return out;
}

}  // namespace

std::unique_ptr<Command> NewPruneCommand() {
  auto cmd = std::make_unique<Command>("prune", "Remove the rows of finished runs and of their threads");
  cmd->lost_connection = LostConnection::Report;  // a transaction per run, then the vacuum
  cmd->String("run", "A done or cancelled run (or --finished-before)")
      .String("finished-before",
              "Every done or cancelled run last changed longer ago than this: a whole number with s, m, h or d, as "
              "in 7d, 24h or 90m");
  AddPruneFlags(*cmd);
  cmd->Examples(
      "# what pruning the runs finished more than a week ago would remove\n"
      "vantry prune --finished-before 7d --dry-run\n"
      "# one run, then shrink the file\n"
      "vantry prune --run R1 --vacuum");
  cmd->action = [](Invocation& inv) -> Status {
    // Bad input must not touch the database.
    const bool by_run = inv.Changed("run");
    if (by_run == inv.Changed("finished-before")) {
      return Fail(InvalidInputError(by_run ? "--run cannot be combined with --finished-before"
                                           : "give --run or --finished-before"));
    }
    store::PruneRunsInput input{.run_id = inv.String("run"), .older_than = {}, .mode = PruneModeOf(inv)};
    if (by_run && IsBlank(input.run_id)) return Fail(InvalidInputError("run id is required"));
    if (!by_run) {
      TRY_ASSIGN(input.older_than, ParseDuration("finished-before", inv.String("finished-before")));
    }
    TRY_ASSIGN(auto db, inv.OpenDatabase());
    store::VantryStore vs(db);
    TRY_ASSIGN(auto result, vs.PruneRuns(input));

    protocol::Data data;
    TRY_ASSIGN(auto space_line, ReclaimAfterPrune(inv, db, data));
    const std::string verb = input.mode == store::PruneMode::DryRun ? "would prune run " : "pruned run ";
    std::vector<PrunedRunReport> reports;
    store::PruneCounts total;
    std::string text;
    for (const auto& run : result.pruned) {
      reports.push_back({&run, WorktreesOnDisk(run.worktree_paths)});
      store::AddPruneCounts(total, run.removed);
      text.append(verb).append(run.run.run_id).append(" (").append(run.run.status).append("): ");
      text.append(store::PruneCountsText(run.removed)).append("\n");
      for (const auto& path : reports.back().worktrees)
        text.append("worktree left on disk: ").append(path).append("\n");
    }
    protocol::JsonWriter refused;
    refused.BeginArray();
    for (const auto& r : result.refused) {
      refused.BeginObject()
          .Field("run_id", r.run_id)
          .Field("code", ErrorCodeForError(VantryProgram(), r.error))
          .Field("message", r.error.Shown())
          .EndObject();
      text.append("refused run ").append(r.run_id).append(": ").append(r.error.Shown()).append("\n");
    }
    refused.EndArray();
    data.SetJson("runs", protocol::ToJson(reports));
    data.SetJson("removed", protocol::ToJson(total));
    data.SetJson("refused", refused.Take());
    return inv.Emit(data, text + space_line);
  };
  return cmd;
}

}  // namespace cli::vantry
