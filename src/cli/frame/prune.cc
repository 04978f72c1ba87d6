/*
 * Declares the prune flags, reads the mode from them and, after a real prune, returns free space
 * and reports what was done.
 */
#include "cli/frame/prune.h"

namespace cli {

void AddPruneFlags(Command& cmd) {
  cmd.Bool("dry-run", "Count what would be removed and remove nothing")
      .Bool("vacuum", "Run VACUUM after the deletes to shrink the file (it rewrites the whole database)");
}

store::PruneMode PruneModeOf(const Invocation& inv) {
  return inv.Bool("dry-run") ? store::PruneMode::DryRun : store::PruneMode::Delete;
}

// On failure "dry_run" is already set in `data` but "space" is not.
Result<std::string> ReclaimAfterPrune(const Invocation& inv, db::Db& db, protocol::Data& data) {
  const bool dry_run = PruneModeOf(inv) == store::PruneMode::DryRun;
  data.SetBool("dry_run", dry_run);
  // A dry run keeps this value, never reaches ReclaimSpace and so returns an empty text.
  std::string space = "none";
  if (!dry_run) {
    // The deletes are committed by now; a failure here must say so.
    TRY_ASSIGN(space, store::ReclaimSpace(db, inv.Bool("vacuum") ? store::Vacuum::Full : store::Vacuum::IfIncremental),
               "pruned, but could not give the space back");
  }
  data.SetString("space", space);
  if (space == "vacuum") return std::string("ran VACUUM\n");
  if (space == "incremental_vacuum") return std::string("ran PRAGMA incremental_vacuum\n");
  return std::string();
}

}  // namespace cli
