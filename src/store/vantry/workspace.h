// The hook through which a dispatch obtains a workspace for a new attempt.
// The dispatch calls the preparer at most once, after it has checked the
// task and resolved the agent, with no transaction open: preparing may run
// git for seconds, and the database must stay writable meanwhile. The
// attempt is then recorded in one transaction; the cleanup runs once if and
// only if that transaction does not commit, and is dropped (never run) once
// it did. Whatever the cleanup holds lives until then.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "store/vantry/records.h"

namespace store {

// Each field may be empty; all empty means nothing was provisioned.
struct DispatchWorkspace {
  std::string base_ref, base_commit, branch_name, worktree_path, workspace_status;
  // Where the branch was pushed, for a worker on another machine: the
  // remote's name and its URL without credentials.
  std::string remote{}, remote_url{};
  // The run's landing branch as the dispatch found or made it (the first
  // code dispatch of a run makes it at its base): recorded for the run if
  // it has none yet. Empty when the dispatch made no worktree.
  std::string landing_branch{};
};

struct PreparedWorkspace {
  DispatchWorkspace workspace;
  std::function<void()> cleanup;  // may be empty: nothing to undo
};

// (task as read before preparing, new attempt number). An error means that
// nothing was provisioned: the preparer undoes its own partial work.
using DispatchWorkspacePreparer = std::function<Result<PreparedWorkspace>(const Task&, int64_t attempt_no)>;

}  // namespace store
