// Write scopes of a run's tasks: recording them, and holding back a code task
// whose scope overlaps that of a task still at work (dispatched, running,
// blocked, or done with a result that has not landed yet), so that two
// results that change the same files never race each other to the landing
// branch. The hold is decided when work is taken (ready list, dispatch), from
// the globs; readiness by dependencies is untouched.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/db.h"

namespace store {

inline constexpr std::string_view kScopeWarn = "warn";
inline constexpr std::string_view kScopeRefuse = "refuse";

// Globs as given on a command line: each normalised, each once, in order.
Result<std::vector<std::string>> NormalizePathGlobs(const std::vector<std::string>& globs);

// Adds the globs to the task's scope (those it has are kept where they are).
// Returns the globs that were new.
Result<std::vector<std::string>> RecordTaskPaths(db::Tx& tx, std::string_view run_id, std::string_view task_id,
                                                 const std::vector<std::string>& globs, std::string_view added_by,
                                                 const Time& now);

struct RunScopeSettings {
  std::vector<std::string> default_paths;
  std::string enforcement = std::string(kScopeWarn);
};
Status RecordRunScopeSettings(db::Tx& tx, std::string_view run_id, const RunScopeSettings& settings);
// A run without settings reads as no default paths and "warn".
Result<RunScopeSettings> ReadRunScopeSettings(db::Db& db, std::string_view run_id);

// The task's scope, in the order it was given.
Result<std::vector<std::string>> ReadTaskPaths(db::Db& db, std::string_view run_id, std::string_view task_id);

// Every scoped task of the run with its globs, in order.
Result<std::map<std::string, std::vector<std::string>>> ReadRunTaskPaths(db::Db& db, std::string_view run_id);

// Why a task may not be taken now: `by` is at work and both change a path.
struct ScopeHold {
  std::string task_id;
  std::string by;         // the task it waits for
  std::string by_status;  // "dispatched", "running", "blocked" or "done, not landed"
  std::string glob;       // of the held task
  std::string by_glob;    // of the other
};
// "waits for: T3 to land (both change src/auth/**)"
std::string ScopeHoldText(const ScopeHold& hold);

// Decides holds for a run at one moment. Built with one read of the run's
// scoped tasks; a run without scopes costs that one read and holds nothing.
class ScopeHolds {
 public:
  static Result<ScopeHolds> Load(db::Db& db, std::string_view run_id);

  // The hold on `task_id`, if any, counting the tasks taken through Take.
  std::optional<ScopeHold> HoldOn(std::string_view task_id) const;
  // Counts `task_id` as at work from now on (a dispatch just took it).
  void Take(std::string_view task_id);
  bool empty() const { return paths_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> paths_;  // scoped tasks
  std::map<std::string, std::string, std::less<>> at_work_;             // task -> its status text
  std::vector<std::string> order_;                                      // at-work tasks, oldest first
};

}  // namespace store
