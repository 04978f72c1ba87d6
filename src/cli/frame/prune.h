// What the prune commands of both programs share: the --dry-run and
// --vacuum flags, and giving the space back once the deletes are committed.
#pragma once

#include <string>

#include "cli/frame/command.h"
#include "db/db.h"
#include "protocol/json_writer.h"
#include "store/prune.h"

namespace cli {

void AddPruneFlags(Command& cmd);
// --dry-run counts, otherwise the prune deletes.
store::PruneMode PruneModeOf(const Invocation& inv);

// After the deletes, with no transaction open: VACUUM under --vacuum, else
// the free pages of an incrementally vacuumed database go back; nothing at
// all in a dry run. Sets "dry_run" and "space" ("vacuum",
// "incremental_vacuum" or "none") in `data` and returns the text line
// saying what ran, empty when nothing did.
Result<std::string> ReclaimAfterPrune(const Invocation& inv, db::Db& db, protocol::Data& data);

}  // namespace cli
